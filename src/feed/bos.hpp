// One beginning of sequence in a rendered prompt. A chat template that writes
// `{{ bos_token }}` (Gemma 3, Llama 3), rendered as text and then tokenized by
// a call that adds special tokens, starts with two bos ids. The rendered one is
// dropped where the call's own gives the same ids.
#pragma once

#include <functional>

#include "pyapi/ops.hpp"

namespace feed {

// The chat template applied to a conversation, as the dataset renders it.
using Render = std::function<pyapi::Ref(pyapi::Handle messages)>;

// `render(messages)`, without its leading bos token text when all of these hold:
// the template wrote that text (not a message that starts with it); the call
// that encodes the dataset's prompts (its processor's, with its own defaults,
// with a processor; else its tokenizer's) adds a bos id in front of a text; and
// the tokenizer reads the text after the rendered bos as it does at the start.
// The rendering itself otherwise, and for any that is not a str or does not
// start with that text. Probed on the tokenizer as it is at this call, on the
// prompt's first characters only.
pyapi::Ref with_one_bos(pyapi::Handle dataset, pyapi::Handle messages, const Render& render);

}  // namespace feed
