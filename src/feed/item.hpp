// The item pipeline both modules share: a row through the preprocessor and the
// chat template, the item `__getitem__` returns, the prompt length
// `get_sample_by_index` gives. Each module supplies how a record becomes
// messages and how messages become a prompt.
#pragma once

#include "pyapi/function.hpp"
#include "pyapi/ops.hpp"

namespace feed {

// `__getitem__(self, idx)` and `get_sample_by_index(self, idx)`, in both modules.
constexpr pyapi::Params item_params{"self", "idx"};

class ItemPolicy {
public:
    ItemPolicy() = default;
    ItemPolicy(const ItemPolicy&) = delete;
    ItemPolicy& operator=(const ItemPolicy&) = delete;
    virtual ~ItemPolicy() = default;

    // The record's conversation, as the chat template takes it.
    virtual pyapi::Ref messages(pyapi::Handle record) const = 0;
    // The prompt rendered from `messages` (already without the answer in evaluation mode).
    virtual pyapi::Ref render(pyapi::Handle record, pyapi::Handle messages, bool evaluation) const = 0;
};

// One row through the pipeline: its chat record, the messages (without the
// last one when `self.eval_mode` is true) and the prompt rendered from them.
struct Sample {
    pyapi::Ref record;
    pyapi::Ref messages;
    pyapi::Ref prompt;
};
Sample render_sample(const ItemPolicy& policy, pyapi::Handle self, pyapi::Handle idx);

// `self.preprocessor(self.data[idx])`: the row's chat record.
pyapi::Ref preprocess_row(pyapi::Handle self, pyapi::Handle idx);

// `inputs["input_ids"].shape[1]`: how many tokens the encoded prompt holds.
pyapi::Ref prompt_length(pyapi::Handle inputs);

// `{"prompt": prompt, key: value, "idx": idx, "eval_mode": self.eval_mode}`, a new
// dict; the flag is read last, as the dict display evaluates it.
pyapi::Ref make_item(pyapi::Handle self, pyapi::Handle prompt, const pyapi::Name& key, pyapi::Handle value,
                     pyapi::Handle idx);

}  // namespace feed
