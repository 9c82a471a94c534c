#include "feed/collator.hpp"

#include "feed/advice.hpp"
#include "feed/collate_options.hpp"
#include "feed/encoders.hpp"
#include "feed/names.hpp"
#include "feed/padding_free.hpp"
#include "feed/python_calls.hpp"
#include "feed/token_matrix.hpp"
#include "feed/turn_labels.hpp"
#include "pyapi/classes.hpp"
#include "pyapi/notes.hpp"

namespace feed {

using namespace pyapi;

namespace {

Ref gather(Handle examples) {
    // An empty batch raises IndexError, as the base collator's `examples[0]` does.
    Ref first = noting([&] { return getitem(examples, integer(0)); },
                       [&](Handle error) { return empty_batch_note(error, examples); });
    Ref values = new_dict();
    for_each(call_method(first, s_keys), [&](Handle key) { setitem(values, key, new_list()); });
    for_each(examples, [&](Handle item) {
        for_each(call_method(item, s_keys), [&](Handle key) { append(getitem(values, key), getitem(item, key)); });
    });
    return values;
}

// The ids copied into a new tensor of the same shape, dtype and strides, when
// their memory can be read directly; otherwise nothing. Torch's clone of a
// large tensor enters a parallel region whose start costs milliseconds when
// the machine is busy; a plain copy of a batch takes microseconds.
std::optional<Ref> copy_in_memory(Handle torch, Handle ids) {
    // An early test, so ids that cannot be read directly cost no allocation. Its view is not kept,
    // because the empty_like call may run Python code.
    if (!TokenMatrix::of_ids(torch, ids)) return {};
    Ref labels = call(getattr(torch, s_empty_like), ids);
    // Both views are taken after the last Python call.
    auto target = TokenMatrix::of_ids(torch, labels);
    auto source = TokenMatrix::of_ids(torch, ids);
    if (!target || !source || !source->copy_into(*target)) return {};
    return labels;
}

}  // namespace

Fields gather_fields(Handle examples) {
    Ref values = gather(examples);
    // The first item's flag stands for the whole batch; the flags of the others are not compared.
    Ref eval_mode = noting([&] { return getitem(getitem(values, s_eval_mode), integer(0)); },
                           [&](Handle error) { return fields_note(error, examples); });
    delitem(values, s_eval_mode);
    getitem(values, s_idx);
    // Only the gathered list goes, which keeps it from the encoder; the items hold their own "idx"
    // until write_index_column.
    delitem(values, s_idx);
    return {std::move(values), std::move(eval_mode), Ref{}};
}

void copy_labels(const Args& args, Handle batch) {
    Ref ids = getitem(batch, s_input_ids);
    std::optional<Ref> copied = copy_in_memory(args.lookup(s_torch), ids);
    setitem(batch, s_labels, copied ? std::move(*copied) : call_method(ids, s_clone));
}

Ref collate_batch(const MaskingPolicy& policy, Handle encoder, Handle examples, const Fields& fields) {
    Handle self = policy.collator();
    const CollateOptions options = CollateOptions::of(self);
    const bool training = !truthy(fields.eval_mode);
    const bool padding_free = training && options.layout == CollateOptions::Layout::padding_free;
    if (padding_free) call(python_calls::check_padding_free(), self);
    Ref processor = getattr(self, s_processor);
    const bool pictures = padding_free && truthy(processor);  // checked above: their layout is in the options
    Ref prompts = options.by_turns() ? getitem(fields.values, s_prompt) : Ref{};
    Ref batch = encode_batch(encoder, getattr(self, s_tokenizer), processor, fields.values, options);
    copy_labels(policy.args(), batch);
    // Evaluation rows that the module sets to 0 keep its own masking: nothing of it is left to train.
    if (options.by_turns() && !policy.zeroes_rows()) {
        mask_turn_labels(policy, batch, prompts, fields.messages, options);
    } else {
        mask_labels(policy, batch);
    }
    write_index_column(policy.args(), examples, batch, fields.eval_mode);
    if (padding_free) {
        // The pictures' part is read from the padded rows, and replaces what the text layout leaves.
        Ref picture_entries = pictures ? call(options.pictures, batch) : Ref{};
        lay_out_without_padding(policy.args().lookup(s_torch), batch, ignore_index_of(self));
        if (picture_entries) call_method(batch, s_update, picture_entries);
    }
    return batch;
}

FunctionSpec collator_init_method(Body body) { return {"__init__", collator_init_params, body}; }

FunctionSpec torch_call_method(Body body) { return {"torch_call", torch_call_params, body}; }

void init_base_collator(const Args& args) {
    constexpr auto& p = collator_init_params;
    Handle self = args[p["self"]], tokenizer = args[p["tokenizer"]], response_template = args[p["response_template"]],
           processor = args[p["processor"]];
    // super() starts from the class that defines this method, not from type(self); otherwise a
    // subclass instance would find the same `__init__` again and recurse.
    Ref base = super(args.defining_class(), self);
    call_method(base, s_init, kw(s_tokenizer, tokenizer), kw(s_response_template, response_template));
    setattr(self, s_tokenizer, tokenizer);
    setattr(self, s_processor, processor);
}

void encode_response_template(Handle self) {
    Ref template_text = getattr(self, s_response_template);
    // Special tokens are left out because a bos in front would keep the ids from matching the
    // template in the middle of a prompt.
    Ref ids = call_method(getattr(self, s_tokenizer), s_encode, template_text, kw(s_add_special_tokens, Py_False));
    setattr(self, s_response_token_ids, ids);
}

void write_index_column(const Args& args, Handle examples, Handle batch, Handle eval_mode) {
    Ref idxs = new_list();
    for_each(examples, [&](Handle item) {
        if (contains(item, s_idx)) {
            append(idxs, getitem(item, s_idx));
            delitem(item, s_idx);
        }
    });
    if (PyList_GET_SIZE(idxs.get()) == 0 || !truthy(eval_mode)) return;
    Ref indices = call(getattr(args.lookup(s_torch), s_tensor), idxs);
    // This is labels[:, 0] = indices: with idx 7 and 9 in a batch of two, row 0 starts with 7 and
    // row 1 with 9.
    setitem(getitem(batch, s_labels), tuple(slice(Py_None, Py_None), integer(0)), indices);
}

}  // namespace feed
