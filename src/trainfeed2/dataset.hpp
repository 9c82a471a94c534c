// Module B's dataset methods (construction and length are shared with module A).
#pragma once

#include "pyapi/function.hpp"

namespace trainfeed2 {

extern const pyapi::FunctionSpec dataset_getitem;
extern const pyapi::FunctionSpec get_sample_by_index;

}  // namespace trainfeed2
