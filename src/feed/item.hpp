// The steps of the item pipeline both modules share: the row's chat record,
// the item `__getitem__` returns, the prompt length `get_sample_by_index` gives.
#pragma once

#include "pyapi/function.hpp"
#include "pyapi/ops.hpp"

namespace feed {

// `__getitem__(self, idx)` and `get_sample_by_index(self, idx)`, in both modules.
constexpr pyapi::Params item_params{"self", "idx"};

// `self.preprocessor(self.data[idx])`: the row's chat record.
pyapi::Ref preprocess_row(pyapi::Handle self, pyapi::Handle idx);

// `inputs["input_ids"].shape[1]`: how many tokens the encoded prompt holds.
pyapi::Ref prompt_length(pyapi::Handle inputs);

// `{"prompt": prompt, key: value, "idx": idx, "eval_mode": self.eval_mode}`, a new
// dict; the flag is read last, as the dict display evaluates it.
pyapi::Ref make_item(pyapi::Handle self, pyapi::Handle prompt, const pyapi::Name& key, pyapi::Handle value,
                     pyapi::Handle idx);

}  // namespace feed
