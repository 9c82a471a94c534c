// One beginning of sequence in a rendered prompt. A chat template that writes
// `{{ bos_token }}` (Gemma 3, Llama 3), rendered as text and then tokenized by
// the encoders' call, which adds special tokens, starts with two bos ids. The
// rendered one is dropped where the call's own gives the same ids.
#pragma once

#include "pyapi/ops.hpp"

namespace feed {

// `prompt` without its leading bos token text when the tokenizer that encodes
// the dataset's prompts (its processor's, with a processor) adds its bos id in
// front of a text and tokenizes the text after the rendered bos as it does at
// the start; `prompt` itself otherwise, and for any prompt that is not a str or
// does not start with that text. Probed on the tokenizer as it is at this call,
// on the prompt's first characters only.
pyapi::Ref with_one_bos(pyapi::Handle dataset, pyapi::Ref prompt);

}  // namespace feed
