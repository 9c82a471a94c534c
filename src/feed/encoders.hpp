// The encoders both modules share: their parameters, the text-only encoder
// (offered under two names), the processor call the image encoders make, and
// the encoders' argument checks, assertions with fixed messages, skipped when
// the interpreter runs with assertions disabled (`python -O`).
#pragma once

#include "pyapi/function.hpp"
#include "pyapi/ops.hpp"

namespace feed {

// Every encoder's parameters.
constexpr pyapi::Params encoder_params{"tokenizer", "processor", "values"};

// `text_only_encoder` / `default_encoder` body: checks, then
// `tokenizer(values["prompt"], return_tensors="pt", max_length=..., truncation=True, padding=True)`,
// or the same batch from the fast path when it is certain to be the same (fast_tokens.py).
pyapi::Ref encode_text(const pyapi::Args& args);

// While alive, the text encoder on this thread takes its batches from `cache` (a token_cache.TokenCache;
// None or null for none): the collator's shared token cache during its encoder call.
class SharedTokens {
public:
    explicit SharedTokens(pyapi::Handle cache);
    ~SharedTokens();
    SharedTokens(const SharedTokens&) = delete;
    SharedTokens& operator=(const SharedTokens&) = delete;

private:
    PyObject* previous_;
};

// `processor(text=prompt, images=images, return_tensors="pt", max_length=..., truncation=True, padding=True)`.
pyapi::Ref call_processor(pyapi::Handle tokenizer, pyapi::Handle processor, pyapi::Handle prompt, pyapi::Handle images);

// The image encoders' checks, unless assertions are disabled:
// `assert processor is not None, missing_processor_message`, then
// `assert "images" in values, "Images are not found in the values: {}"`, then
// the prompt check.
void check_image_values(pyapi::Handle processor, pyapi::Handle values, const char* missing_processor_message);

}  // namespace feed
