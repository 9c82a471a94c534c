#include "trainfeed2/dataset.hpp"

#include "feed/dataset.hpp"
#include "feed/names.hpp"
#include "trainfeed2/encoders.hpp"
#include "trainfeed2/names.hpp"

namespace trainfeed2 {

using namespace pyapi;
using namespace feed;

namespace {

// The processor when it is true and has a chat template, else the tokenizer.
// A processor without a template has the attribute too, set to None.
Ref template_applier(Handle self) {
    Ref processor = getattr(self, s_processor);
    if (truthy(processor)) {
        Ref chat_template = getattr_optional(processor, s_chat_template);
        if (chat_template && !is_none(chat_template)) return processor;
    }
    return getattr(self, s_tokenizer);
}

// trainfeed2 takes the messages ready-made from the record and renders them
// as they are, asking for the generation prompt by the dataset's own flag.
class Items final : public ItemPolicy {
public:
    explicit Items(Handle dataset) : self_(dataset) {}

    Ref messages(Handle record) const override { return call_method(record, s_get_messages); }

    Ref render(Handle, Handle messages, bool) const override {
        Ref applier = template_applier(self_);
        return render_chat_without_thinking(self_, applier, messages, getattr(self_, s_eval_mode));
    }

private:
    Handle self_;
};

Ref render_training_chat_body(const Args& args) {
    Handle owner = args[render_chat_params["owner"]];
    return render_chat_without_thinking(owner, template_applier(owner), args[render_chat_params["messages"]], Py_False);
}

Ref getitem_body(const Args& args) {
    Handle self = args[item_params["self"]], idx = args[item_params["idx"]];
    Sample sample = render_sample(Items(self), self, idx);
    return make_item(self, sample.prompt, s_messages, sample.messages, idx);
}

Ref get_sample_by_index_body(const Args& args) {
    Handle self = args[item_params["self"]], idx = args[item_params["idx"]];
    Sample sample = render_sample(Items(self), self, idx);
    Ref prompt = std::move(sample.prompt);
    if (Ref eos_token = missing_eos(getattr(self, s_tokenizer), prompt)) prompt = add(prompt, eos_token);

    Ref encoder = choose_encoder(args, getattr(self, s_processor));
    Ref values = new_dict();
    setitem(values, s_prompt, prompt);
    if (truthy(getattr(self, s_processor))) {
        Ref image_inputs = image_input(args, sample.messages);
        Ref images = new_list();
        append(images, image_inputs);
        setitem(values, s_images, images);
    }
    Ref inputs = call(encoder, getattr(self, s_tokenizer), getattr(self, s_processor), values);
    return tuple(call_method(sample.record, s_get_messages), prompt_length(inputs));
}

}  // namespace

const FunctionSpec dataset_getitem{"__getitem__", item_params, getitem_body};
const FunctionSpec render_training_chat{"_render_chat", render_chat_params, render_training_chat_body};
const FunctionSpec get_sample_by_index{"get_sample_by_index", item_params, get_sample_by_index_body};

}  // namespace trainfeed2
