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
// `assert processor is not None, message`.
void check_processor(Handle processor, const char* message);
// `assert "images" in values, ...` then `assert "prompt" in values, ...`.
void check_images(Handle values);
void check_prompt(Handle values);

}  // namespace feed
