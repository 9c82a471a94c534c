// trainfeed's encoders and the two selectors that go with them.
#pragma once

#include "pyapi/function.hpp"

namespace trainfeed {

extern const pyapi::FunctionSpec default_encoder;
extern const pyapi::FunctionSpec default_image_encoder;
extern const pyapi::FunctionSpec qwen_vl_encoder;
extern const pyapi::FunctionSpec get_encoder;
extern const pyapi::FunctionSpec detect_processor_type;

// `detect_processor_type(processor) == "qwen2_5_vl"`, as the dataset methods ask it.
bool is_qwen_processor(const pyapi::Args& args, pyapi::Handle processor);

}  // namespace trainfeed
