// trainfeed's dataset methods (construction and length are shared with trainfeed2).
#pragma once

#include "pyapi/function.hpp"

namespace trainfeed {

extern const pyapi::FunctionSpec add_image_placeholder;
extern const pyapi::FunctionSpec format_messages_for_template;
extern const pyapi::FunctionSpec dataset_getitem;
extern const pyapi::FunctionSpec get_sample_by_index;
extern const pyapi::FunctionSpec render_training_chat;

}  // namespace trainfeed
