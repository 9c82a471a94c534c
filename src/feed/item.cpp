/*
 * Takes a dataset row through the preprocessor, the policy's messages and the policy's rendering,
 * and packs a prompt into the item dict.
 */
#include "feed/item.hpp"

#include "feed/names.hpp"
#include "feed/render.hpp"

namespace feed {

using namespace pyapi;

Sample render_sample(const ItemPolicy& policy, Handle self, Handle idx) {
    Ref record = preprocess_row(self, idx);
    Ref messages = policy.messages(record);
    // Read once, so cutting the messages and rendering them follow the same mode. The cut comes
    // first: the policy then renders a chat that no longer holds the answer.
    const bool evaluation = truthy(getattr(self, s_eval_mode));
    if (evaluation) messages = without_last(messages);
    Ref prompt = policy.render(record, messages, evaluation);
    return {std::move(record), std::move(messages), std::move(prompt)};
}

Ref preprocess_row(Handle self, Handle idx) {
    Ref row = getitem(getattr(self, s_data), idx);
    return call(getattr(self, s_preprocessor), row);
}

// Index 1 is the token axis: a shape of (1, 57) gives 57.
Ref prompt_length(Handle inputs) { return getitem(getattr(getitem(inputs, s_input_ids), s_shape), integer(1)); }

Ref make_item(Handle self, Handle prompt, const Name& key, Handle value, Handle idx) {
    Ref item = new_dict();
    setitem(item, s_prompt, prompt);
    setitem(item, key, value);
    setitem(item, s_idx, idx);
    setitem(item, s_eval_mode, getattr(self, s_eval_mode));
    return item;
}

}  // namespace feed
