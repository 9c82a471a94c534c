#include "trainfeed2/collator.hpp"

#include <optional>

#include "feed/collator.hpp"
#include "feed/masking.hpp"
#include "feed/names.hpp"
#include "feed/python_calls.hpp"
#include "feed/token_matrix.hpp"
#include "trainfeed2/encoders.hpp"
#include "trainfeed2/names.hpp"

namespace trainfeed2 {

using namespace pyapi;
using namespace feed;

namespace {

Ref collator_init_body(const Args& args) {
    init_base_collator(args);
    encode_response_template(args[collator_init_params["self"]]);
    return none();
}

// The search in the row's memory when the row and the template allow it: the
// start as a new 0-d int64 tensor on the row's device (the CPU), or an empty
// Ref when the template is absent. Nothing when the general path has to search.
std::optional<Ref> find_in_memory(Handle torch, Handle ids, Handle response_token_ids) {
    auto template_ = template_ids(response_token_ids);
    if (!template_) return {};
    auto row = TokenMatrix::of_row(torch, ids);
    if (!row) return {};
    const std::int64_t start = row->find(0, *template_);
    if (start < 0) return Ref();
    return call(getattr(torch, s_scalar_tensor), integer(start), kw(s_dtype, getattr(torch, s_int64)),
                kw(s_device, s_cpu));
}

// The row as the warning shows it. Positions holding the ignore index (the
// padding masked before the search) are left out: tokenizers cannot decode it.
Ref decodable(Handle self, Handle ids) { return getitem(ids, compare(ids, getattr(self, s_ignore_index), Py_NE)); }

constexpr Params detect_start_params{"self", "ids"};

Ref detect_start_body(const Args& args) {
    Handle self = args[detect_start_params["self"]];
    Ref torch = args.lookup(s_torch);
    Ref ids = Ref::borrow(args[detect_start_params["ids"]].ptr);
    if (!isinstance(ids, getattr(torch, s_Tensor))) ids = call(getattr(torch, s_tensor), ids);
    Ref response_token_ids = getattr(self, s_response_token_ids);
    std::optional<Ref> found = find_in_memory(torch, ids, response_token_ids);
    Ref start = found ? std::move(*found) : find_template_start(torch, ids, response_token_ids, getattr(ids, s_device));
    if (start) return start;
    Ref decoded = call_method(getattr(self, s_tokenizer), s_decode, decodable(self, ids));
    warn_missing_template(args, getattr(self, s_response_template), decoded);
    return none();
}

// Whether `self.detect_response_template_start_idx` is this module's own
// method, so that searching inline gives exactly what calling it would.
bool searches_with_own_method(Handle self) {
    Ref method = getattr(self, s_detect_response_template_start_idx);
    return PyMethod_Check(method.get()) && PyMethod_GET_SELF(method.get()) == self.ptr &&
           is_function_of(PyMethod_GET_FUNCTION(method.get()), detect_response_template_start_idx);
}

// `pads_real_tokens(tokenizer)` (feed/python_calls.hpp).
bool pads_real_tokens(Handle tokenizer) { return truthy(call(python_calls::pads_real_tokens(), tokenizer)); }

// trainfeed2 masks the padding first, then searches through the collator's
// own method, on the padding-masked labels; its warning shows that row
// decoded, masked positions left out, and evaluation rows end as zeros.
class Masking final : public MaskingPolicy {
public:
    Masking(const Args& call_args, Handle collator, Handle eval_mode)
        : MaskingPolicy(call_args, collator), eval_mode_(eval_mode) {}

    // `batch["labels"] = batch["labels"].masked_fill(batch["labels"] == self.tokenizer.pad_token_id,
    // self.ignore_index)`. The labels are the fresh copy of the ids, so when their memory can be used the
    // padding is replaced there instead: no other object sees the difference. Where real tokens hold the
    // padding id too (no pad token, so the eos id pads; or the pad token is the eos token or the turn
    // end: tokens/pad_positions.py), the padding is masked by position instead, where the attention mask is 0,
    // and every answer's end stays trained.
    void mask_padding(Handle batch) const override {
        Handle self = collator();
        Ref tokenizer = getattr(self, s_tokenizer);
        Ref ignore_index = getattr(self, s_ignore_index);
        Ref labels = getitem(batch, s_labels);
        if (contains(batch, s_attention_mask) && pads_real_tokens(tokenizer)) {
            mask_by_attention(batch, labels, ignore_index);
            return;
        }
        Ref pad_token_id = getattr(tokenizer, s_pad_token_id);
        // `overflow` starts non-zero so that a pad id that is not an exact int
        // (None, a float, an int subclass) counts as not fitting and goes to the
        // tensor operations, which compare it as Python would.
        int overflow = 1;
        const long long pad =
            PyLong_CheckExact(pad_token_id.get()) ? PyLong_AsLongLongAndOverflow(pad_token_id.get(), &overflow) : 0;
        if (overflow == 0) {
            if (auto matrix = TokenMatrix::of(args().lookup(s_torch), labels, ignore_index)) {
                matrix->replace_all(pad);
                return;
            }
        }
        Ref masked_fill = getattr(labels, s_masked_fill);
        Ref is_padding = compare(getitem(batch, s_labels), pad_token_id, Py_EQ);
        setitem(batch, s_labels, call(masked_fill, is_padding, ignore_index));
    }

    // `batch["labels"] = batch["labels"].masked_fill(batch["attention_mask"] == 0, self.ignore_index)`, in
    // the labels' memory when it and the mask's can be used.
    void mask_by_attention(Handle batch, Handle labels, Handle ignore_index) const {
        Ref torch = args().lookup(s_torch);
        Ref attention_mask = getitem(batch, s_attention_mask);
        // Both views are taken after the last Python call.
        auto matrix = TokenMatrix::of(torch, labels, ignore_index);
        auto mask = matrix ? TokenMatrix::of_ids(torch, attention_mask) : std::nullopt;
        if (matrix && mask && mask->rows() == matrix->rows() && mask->cols() == matrix->cols()) {
            matrix->fill_where_zero(*mask);
            return;
        }
        Ref is_padding = compare(attention_mask, integer(0), Py_EQ);
        setitem(batch, s_labels, call(getattr(labels, s_masked_fill), is_padding, ignore_index));
    }

    Ref search(Handle batch, Py_ssize_t row) const override {
        Ref labels_row = getitem(getitem(batch, s_labels), integer(row));
        return call_method(collator(), s_detect_response_template_start_idx, labels_row);
    }

    void warn_missing(Handle, Py_ssize_t row, Handle labels) const override {
        Handle self = collator();
        Ref searched = getitem(labels, integer(row));
        Ref decoded = call_method(getattr(self, s_tokenizer), s_decode, decodable(self, searched));
        warn_missing_template(args(), getattr(self, s_response_template), decoded);
    }

    // A flag other than a bool could run code at each row's truth test.
    bool memory_allowed() const override {
        return PyBool_Check(eval_mode_.ptr) && searches_with_own_method(collator());
    }

    bool zeroes_rows() const override { return truthy(eval_mode_); }

private:
    Handle eval_mode_;
};

Ref torch_call_body(const Args& args) {
    Handle self = args[torch_call_params["self"]], examples = args[torch_call_params["examples"]];
    Fields fields = gather_fields(examples);
    Ref messages = getitem(fields.values, s_messages);
    delitem(fields.values, s_messages);
    if (truthy(getattr(self, s_processor))) {
        Ref image_inputs = new_list();
        for_each(messages, [&](Handle conversation) { append(image_inputs, image_input(args, conversation)); });
        setitem(fields.values, s_images, image_inputs);
    }
    fields.messages = std::move(messages);
    Ref encoder = choose_encoder(args, getattr(self, s_processor));
    Masking masking(args, self, fields.eval_mode);
    return collate_batch(masking, encoder, examples, fields);
}

}  // namespace

const FunctionSpec collator_init = collator_init_method(collator_init_body);
const FunctionSpec detect_response_template_start_idx{"detect_response_template_start_idx", detect_start_params,
                                                      detect_start_body};
const FunctionSpec torch_call = torch_call_method(torch_call_body);

}  // namespace trainfeed2
