// trainfeed's completion-only collator.
#pragma once

#include "pyapi/function.hpp"

namespace trainfeed {

extern const pyapi::FunctionSpec collator_init;
extern const pyapi::FunctionSpec torch_call;

}  // namespace trainfeed
