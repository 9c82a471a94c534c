// trainfeed2's dataset methods (construction and length are shared with trainfeed).
#pragma once

#include "pyapi/function.hpp"

namespace trainfeed2 {

extern const pyapi::FunctionSpec dataset_getitem;
extern const pyapi::FunctionSpec get_sample_by_index;
extern const pyapi::FunctionSpec render_training_chat;

}  // namespace trainfeed2
