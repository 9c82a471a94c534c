// The end-of-sequence rule both modules apply to a rendered prompt.
#pragma once

#include "pyapi/ops.hpp"

namespace feed {

// True when the tokenizer has an end-of-sequence token and `prompt.strip()`
// does not end with it.
bool lacks_eos(pyapi::Handle tokenizer, pyapi::Handle prompt);

// `prompt + tokenizer.eos_token`.
pyapi::Ref append_eos(pyapi::Handle tokenizer, pyapi::Handle prompt);

}  // namespace feed
