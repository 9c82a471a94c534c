// The end-of-sequence rule both modules apply to a rendered prompt.
#pragma once

#include "pyapi/ops.hpp"

namespace feed {

// The tokenizer's end-of-sequence token when it is not None and `prompt.strip()`
// does not end with it; otherwise an empty Ref. The token is read once: it is a
// property that costs as much as the rest of the rule.
pyapi::Ref missing_eos(pyapi::Handle tokenizer, pyapi::Handle prompt);

}  // namespace feed
