#include "trainfeed/dataset.hpp"

namespace trainfeed {

using namespace pyapi;

namespace {

Ref not_yet(const Args&) { raise(PyExc_NotImplementedError, "not implemented yet"); }

}  // namespace

const FunctionSpec add_image_placeholder{"add_image_placeholder", {{"self"}, {"messages"}, {"images"}}, not_yet};
const FunctionSpec format_messages_for_template{"format_messages_for_template", {{"self"}, {"messages"}}, not_yet};
const FunctionSpec dataset_getitem{"__getitem__", {{"self"}, {"idx"}}, not_yet};
const FunctionSpec get_sample_by_index{"get_sample_by_index", {{"self"}, {"idx"}}, not_yet};

}  // namespace trainfeed
