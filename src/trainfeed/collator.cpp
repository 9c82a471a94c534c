#include "trainfeed/collator.hpp"

namespace trainfeed {

using namespace pyapi;

namespace {

Ref not_yet(const Args&) { raise(PyExc_NotImplementedError, "not implemented yet"); }

}  // namespace

const FunctionSpec collator_init{
    "__init__", {{"self"}, {"tokenizer"}, {"response_template"}, {"processor", default_none}}, not_yet};
const FunctionSpec torch_call{"torch_call", {{"self"}, {"examples"}}, not_yet};

}  // namespace trainfeed
