// The encoders' argument checks: assertions with fixed messages, skipped when
// the interpreter runs with assertions disabled (`python -O`).
#pragma once

#include "pyapi/ops.hpp"

namespace feed {

using pyapi::Handle;

// True unless the interpreter runs optimised (its `__debug__` is false).
bool assertions_enabled();

// `assert processor is None, "Processor is not supported for default encoder: {}"`.
void check_no_processor(Handle processor);
// `assert "prompt" in values, "Prompts are not found in the values: {}"`.
void check_prompt(Handle values);

// The image encoders' checks, unless assertions are disabled:
// `assert processor is not None, missing_processor_message`, then
// `assert "images" in values, "Images are not found in the values: {}"`, then
// the prompt check.
void check_image_values(Handle processor, Handle values, const char* missing_processor_message);

}  // namespace feed
