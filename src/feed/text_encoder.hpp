// The text-only encoder both modules offer (under two names): the tokenizer
// called on the batch's prompts with padding, truncation and tensors.
#pragma once

#include "pyapi/function.hpp"

namespace feed {

// Every encoder's parameters.
constexpr pyapi::Params encoder_params{"tokenizer", "processor", "values"};

// `text_only_encoder` / `default_encoder` body: checks, then
// `tokenizer(values["prompt"], return_tensors="pt", max_length=..., truncation=True, padding=True)`.
pyapi::Ref encode_text(const pyapi::Args& args);

// `processor(text=prompt, images=images, return_tensors="pt", max_length=..., truncation=True, padding=True)`.
pyapi::Ref call_processor(pyapi::Handle tokenizer, pyapi::Handle processor, pyapi::Handle prompt, pyapi::Handle images);

}  // namespace feed
