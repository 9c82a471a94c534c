// The encoders both modules share: their parameters, the text-only encoder
// (offered under two names), the processor call the image encoders make, and
// the encoders' argument checks, assertions with fixed messages, skipped when
// the interpreter runs with assertions disabled (`python -O`).
#pragma once

#include "feed/collate_options.hpp"
#include "pyapi/function.hpp"
#include "pyapi/ops.hpp"

namespace feed {

// The `max_length` the encoders truncate at: `tokenizer.model_max_length`, or, when that is too big for the
// tokenizers' truncation (a positive int beyond size_t, such as the "no limit" value int(1e30) of a
// tokenizer saved without a limit), size_t's largest value, the largest truncation takes: no row is cut.
pyapi::Ref truncation_length(pyapi::Handle tokenizer);

// Every encoder's parameters.
constexpr pyapi::Params encoder_params{"tokenizer", "processor", "values"};

// `text_only_encoder` / `default_encoder` body: checks, then
// `tokenizer(values["prompt"], return_tensors="pt", max_length=truncation_length(tokenizer), truncation=True,
// padding=True)`,
// or the same batch from the fast path when it is certain to be the same (`fast_batch`, feed/python_calls.hpp).
pyapi::Ref encode_text(const pyapi::Args& args);

// The collate step's encoder call: `encoder(tokenizer, processor, values)`; the module's own text
// encoder is run directly, with the token source of `options` (the stock call, the fast path, or the
// shared token cache before the fast path); for a tokenizer without a pad token but with an eos token,
// every source gives the call's rows padded with the eos id (python/orvane_sdk/fast/train/tokens/padded.py).
pyapi::Ref encode_batch(pyapi::Handle encoder, pyapi::Handle tokenizer, pyapi::Handle processor, pyapi::Handle values,
                        const CollateOptions& options);

// `processor(text=prompt, images=images, return_tensors="pt", max_length=..., truncation=True, padding=True)`.
pyapi::Ref call_processor(pyapi::Handle tokenizer, pyapi::Handle processor, pyapi::Handle prompt, pyapi::Handle images);

// The image encoders' checks, unless assertions are disabled:
// `assert processor is not None, missing_processor_message`, then
// `assert "images" in values, "Images are not found in the values: {}"`, then
// the prompt check.
void check_image_values(pyapi::Handle processor, pyapi::Handle values, const char* missing_processor_message);

}  // namespace feed
