// trainfeed2's two encoders, and what their callers use to prepare a call.
#pragma once

#include "pyapi/function.hpp"

namespace trainfeed2 {

extern const pyapi::FunctionSpec text_only_encoder;
extern const pyapi::FunctionSpec multimodal_encoder;

// `multimodal_encoder if processor is not None else text_only_encoder`, looked
// up in the module namespace.
pyapi::Ref choose_encoder(const pyapi::Args& args, pyapi::Handle processor);

// `process_vision_info(messages)[0]`: the conversation's image input.
pyapi::Ref image_input(const pyapi::Args& args, pyapi::Handle messages);

}  // namespace trainfeed2
