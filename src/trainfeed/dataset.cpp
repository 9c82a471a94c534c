/*
 * Turns a chat record into a rendered prompt, and from there into a dataset item or tokenized
 * inputs with their prompt length. Both paths copy the record's messages into fresh dicts, let the
 * placeholder step rewrite the first user message, pass the result through the formatting step and
 * render it. The placeholder and formatting steps are called as Python methods on the dataset, so
 * an override there takes effect. Image placeholders must go in before formatting and rendering,
 * because the template sees only the messages.
 */
#include "trainfeed/dataset.hpp"

#include "feed/dataset.hpp"
#include "feed/encoders.hpp"
#include "feed/names.hpp"
#include "trainfeed/encoders.hpp"
#include "trainfeed/names.hpp"

namespace trainfeed {

using namespace pyapi;
using namespace feed;

namespace {

// The record's messages as new {"role", "content"} dicts.
Ref message_dicts(Handle record) {
    // Fresh dicts matter because add_image_placeholder later replaces a "content" entry in place;
    // the record's own messages keep their original content.
    Ref messages = new_list();
    for_each(getattr(record, s_messages), [&](Handle message) {
        Ref entry = new_dict();
        // The role must be an object with a `value` attribute, such as an enum member; a plain
        // string raises AttributeError here.
        setitem(entry, s_role, getattr(getattr(message, s_role), s_value));
        setitem(entry, s_content, getattr(message, s_content));
        append(messages, entry);
    });
    return messages;
}

// `messages = self.add_image_placeholder(messages, images)` when a processor is set.
Ref announce_images(Handle self, Ref messages, Handle record) {
    // Without a processor the record's images are never read and the messages pass through as they
    // came.
    if (!truthy(getattr(self, s_processor))) return messages;
    return call_method(self, s_add_image_placeholder, messages, getattr(record, s_images));
}

// The chat rendered through the processor's template for Qwen2.5-VL processors,
// through the tokenizer's otherwise.
Ref render(const Args& args, Handle self, Handle messages, Handle add_generation_prompt) {
    Ref processor = getattr(self, s_processor);
    if (is_qwen_processor(args, processor)) {
        return render_chat(self, getattr(self, s_processor), messages, add_generation_prompt);
    }
    return render_chat_without_thinking(self, getattr(self, s_tokenizer), messages, add_generation_prompt);
}

// trainfeed builds the messages from the record's attributes, announces the
// images, formats the messages, and ends a training prompt with the
// end-of-sequence token.
class Items final : public ItemPolicy {
public:
    Items(const Args& call_args, Handle dataset) : args_(call_args), self_(dataset) {}

    Ref messages(Handle record) const override { return message_dicts(record); }

    Ref render(Handle record, Handle messages, bool evaluation) const override {
        // announce_images consumes a reference, so the borrowed handle is first given one of its
        // own.
        Ref announced = announce_images(self_, Ref::borrow(messages.ptr), record);
        Ref formatted = call_method(self_, s_format_messages_for_template, announced);
        // The qualification is needed: inside this class a bare `render` would find the member
        // function, not the free one.
        Ref prompt = trainfeed::render(args_, self_, formatted, evaluation ? Py_True : Py_False);
        if (evaluation) return prompt;
        // An empty Ref means there is nothing to append. Evaluation prompts have already returned,
        // since they end where the model's answer is to start.
        if (Ref eos_token = missing_eos(getattr(self_, s_tokenizer), prompt)) {
            if (truthy(getattr(self_, s_print_eos_warning))) setattr(self_, s_print_eos_warning, Py_False);
            prompt = add(prompt, eos_token);
        }
        return prompt;
    }

private:
    // Neither the arguments nor the dataset is owned here, so an Items object must not outlive the
    // call that made it.
    const Args& args_;
    Handle self_;
};

Ref render_training_chat_body(const Args& args) {
    return trainfeed::render(args, args[render_chat_params["owner"]], args[render_chat_params["messages"]], Py_False);
}

Ref getitem_body(const Args& args) {
    Handle self = args[item_params["self"]], idx = args[item_params["idx"]];
    Sample sample = render_sample(Items(args, self), self, idx);
    return make_item(self, sample.prompt, s_images, getattr(sample.record, s_images), idx);
}

Ref get_sample_by_index_body(const Args& args) {
    Handle self = args[item_params["self"]], idx = args[item_params["idx"]];
    Ref record = preprocess_row(self, idx);
    Ref messages = announce_images(self, message_dicts(record), record);
    // Only the prompt is built from the shortened messages; the returned tuple carries the list as
    // it was before without_last.
    Ref formatted = call_method(self, s_format_messages_for_template, without_last(messages));
    Ref prompt = render(args, self, formatted, Py_True);
    Ref inputs;
    if (!truthy(getattr(self, s_processor))) {
        Ref tokenizer = getattr(self, s_tokenizer);
        inputs = call(tokenizer, prompt, kw(s_return_tensors, s_pt),
                      kw(s_max_length, truncation_length(getattr(self, s_tokenizer))), kw(s_truncation, Py_True));
    } else {
        // Locals fix the order of reads as processor, images, then tokenizer; C++ leaves the
        // evaluation order of call arguments unspecified.
        Ref processor = getattr(self, s_processor);
        Ref images = getattr(record, s_images);
        inputs = call(processor, kw(s_text, prompt), kw(s_images, images), kw(s_return_tensors, s_pt),
                      kw(s_max_length, truncation_length(getattr(self, s_tokenizer))), kw(s_truncation, Py_True));
    }
    return tuple(messages, prompt_length(inputs));
}

// The Qwen2.5-VL form: one {"type": "image", "image": <PNG data URI>} entry per
// image, then {"type": "text", "text": <the previous content>}.
Ref image_entries(Handle images, Handle previous_content) {
    Ref content = new_list();
    for_each(images, [&](Handle image) {
        Ref io = import_module("io");
        Ref base64 = import_module("base64");
        Ref buffer = call_method(io, s_BytesIO);
        call_method(image, s_save, buffer, kw(s_format, s_PNG));
        Ref encoded = call_method(base64, s_b64encode, call_method(buffer, s_getvalue));
        Ref entry = new_dict();
        setitem(entry, s_type, s_image);
        // b64encode returns bytes, which must be decoded before they can be joined to a str.
        setitem(entry, s_image, add(s_data_uri_prefix, call_method(encoded, s_decode)));
        append(content, entry);
    });
    Ref entry = new_dict();
    setitem(entry, s_type, s_text);
    setitem(entry, s_text, previous_content);
    append(content, entry);
    return content;
}

// Numbered markers, one per image: "<|image_1|>\n<|image_2|>\n" + previous content.
Ref numbered_markers(Handle images, Handle previous_content) {
    Ref markers = text("");
    // Images must have a length here, while image_entries only iterates. With one image and
    // content "Hi" the result is "<|image_1|>\nHi"; content that is not a str makes the final add
    // fail.
    const Py_ssize_t count = len(images);
    for (Py_ssize_t k = 1; k <= count; ++k) {
        Ref marker = Ref::steal(PyUnicode_FromFormat("<|image_%zd|>\n", k));
        markers = add(markers, marker);
    }
    return add(markers, previous_content);
}

constexpr Params add_image_placeholder_params{"self", "messages", "images"};

Ref add_image_placeholder_body(const Args& args) {
    constexpr auto& p = add_image_placeholder_params;
    Handle self = args[p["self"]], messages = args[p["messages"]], images = args[p["images"]];
    Ref user_message;
    for_each(messages, [&](Handle message) {
        if (!equal(getitem(message, s_role), s_user)) return Flow::next;
        // The loop's handle is valid only during the body, so the first user message is kept with
        // its own reference.
        user_message = Ref::borrow(message.ptr);
        return Flow::stop;
    });
    // Tested before the images, so the notice is printed even for a record that has none.
    if (!user_message) {
        call(args.lookup(s_print), s_no_user_message);
        return Ref::borrow(messages.ptr);
    }
    if (!truthy(images)) return Ref::borrow(messages.ptr);
    const bool qwen = is_qwen_processor(args, getattr(self, s_processor));
    Ref previous_content = getitem(user_message, s_content);
    Ref content = qwen ? image_entries(images, previous_content) : numbered_markers(images, previous_content);
    // Changes the caller's dict, so a second call on the same messages would add the markers
    // again: "<|image_1|>\n<|image_1|>\nHi".
    setitem(user_message, s_content, content);
    return Ref::borrow(messages.ptr);
}

constexpr Params format_messages_for_template_params{"self", "messages"};

Ref format_messages_for_template_body(const Args& args) {
    // The default formatting is the identity: the caller gets a new reference to the same list.
    return Ref::borrow(args[format_messages_for_template_params["messages"]].ptr);
}

}  // namespace

const FunctionSpec add_image_placeholder{"add_image_placeholder", add_image_placeholder_params,
                                         add_image_placeholder_body};
const FunctionSpec format_messages_for_template{"format_messages_for_template", format_messages_for_template_params,
                                                format_messages_for_template_body};
// This entry and get_sample_by_index share item_params, so renaming a parameter there affects both
// bodies, which look arguments up by name.
const FunctionSpec dataset_getitem{"__getitem__", item_params, getitem_body};
const FunctionSpec render_training_chat{"_render_chat", render_chat_params, render_training_chat_body};
const FunctionSpec get_sample_by_index{"get_sample_by_index", item_params, get_sample_by_index_body};

}  // namespace trainfeed
