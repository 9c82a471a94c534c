// The dataset item both modules return from `__getitem__`.
#pragma once

#include "pyapi/ops.hpp"

namespace feed {

// `{"prompt": prompt, key: value, "idx": idx, "eval_mode": self.eval_mode}`, a new
// dict; the flag is read last, as the dict display evaluates it.
pyapi::Ref make_item(pyapi::Handle self, pyapi::Handle prompt, const pyapi::Name& key, pyapi::Handle value,
                     pyapi::Handle idx);

}  // namespace feed
