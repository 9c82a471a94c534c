// The dataset both modules share: `load_dataset`, the dataset's construction
// and length, and the item pipeline: a row through the preprocessor and the
// chat template, the end-of-sequence rule, the item `__getitem__` returns, the
// prompt length `get_sample_by_index` gives. Each module supplies how a record
// becomes messages and how messages become a prompt. The bodies look the
// classes up in the calling module's own namespace, so one body serves
// trainfeed and trainfeed2.
#pragma once

#include "pyapi/function.hpp"
#include "pyapi/ops.hpp"

namespace feed {

// `load_dataset(...)`, and `OrvaneDataset.__init__` and `__len__`.
extern const pyapi::FunctionSpec load_dataset;
extern const pyapi::FunctionSpec dataset_init;
extern const pyapi::FunctionSpec dataset_len;

// --- the item pipeline ---------------------------------------------------------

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

// `applier.apply_chat_template(messages, tokenize=False, add_generation_prompt=...)`:
// a chat rendered through a chat template, as both modules call it, for every
// item and sample of `dataset`, with one bos (feed/bos.hpp).
pyapi::Ref render_chat(pyapi::Handle dataset, pyapi::Handle applier, pyapi::Handle messages,
                       pyapi::Handle add_generation_prompt);

// The same call with `enable_thinking=False` after the other keywords, marked as a render of ours
// (orvane_sdk.fast.train._own_renders): a processor of Transformers 5 whose template does not read
// the keyword logs no line for it.
pyapi::Ref render_chat_without_thinking(pyapi::Handle dataset, pyapi::Handle applier, pyapi::Handle messages,
                                        pyapi::Handle add_generation_prompt);

// `_render_chat(owner, messages)`, each module with its own body: a training chat rendered as the
// module's datasets render a training prompt (the template its policy picks for `owner`'s tokenizer and
// processor, the same keywords, one bos), without the end of sequence trainfeed appends. `owner` is a
// dataset or a collator; the turn code and the pre-flight check read the module's rule through it.
constexpr pyapi::Params render_chat_params{"owner", "messages"};

// `messages[:-1]`: the chat without its last message (the reference answer).
pyapi::Ref without_last(pyapi::Handle messages);

// The end-of-sequence rule both modules apply to a rendered prompt: the
// tokenizer's end-of-sequence token when it is not None and `prompt.strip()`
// does not end with it; otherwise an empty Ref. The token is read once: it is
// a property that costs as much as the rest of the rule.
pyapi::Ref missing_eos(pyapi::Handle tokenizer, pyapi::Handle prompt);

}  // namespace feed
