#include "trainfeed2/collator.hpp"

#include <limits>

#include "feed/collate.hpp"
#include "feed/names.hpp"
#include "feed/template_search.hpp"
#include "trainfeed2/encoders.hpp"

namespace trainfeed2 {

using namespace pyapi;
using namespace feed;

namespace {

Ref collator_init_body(const Args& args) {
    init_base_collator(args);
    encode_response_template(args[0]);
    return none();
}

const Name s_scalar_tensor{"scalar_tensor"};
const Name s_detect_response_template_start_idx{"detect_response_template_start_idx"};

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

Ref detect_start_body(const Args& args) {
    Handle self = args[0];
    Ref torch = args.lookup(s_torch);
    Ref ids = Ref::borrow(args[1].ptr);
    if (!isinstance(ids, getattr(torch, s_Tensor))) ids = call(getattr(torch, s_tensor), ids);
    Ref response_token_ids = getattr(self, s_response_token_ids);
    std::optional<Ref> found = find_in_memory(torch, ids, response_token_ids);
    Ref start = found ? std::move(*found) : find_template_start(torch, ids, response_token_ids, getattr(ids, s_device));
    if (start) return start;
    Ref decoded = call_method(getattr(self, s_tokenizer), s_decode, decodable(self, ids));
    warn_missing_template(args, getattr(self, s_response_template), decoded);
    return none();
}

const Name s_pad_token_id{"pad_token_id"};
const Name s_masked_fill{"masked_fill"};

// `batch["labels"] = batch["labels"].masked_fill(batch["labels"] == self.tokenizer.pad_token_id, self.ignore_index)`.
// The labels are the fresh copy of the ids, so when their memory can be used the
// padding is replaced there instead: no other object sees the difference.
void mask_padding(const Args& args, Handle self, Handle batch) {
    Ref labels = getitem(batch, s_labels);
    Ref pad_token_id = getattr(getattr(self, s_tokenizer), s_pad_token_id);
    Ref ignore_index = getattr(self, s_ignore_index);
    int overflow = 1;
    const long long pad =
        PyLong_CheckExact(pad_token_id.get()) ? PyLong_AsLongLongAndOverflow(pad_token_id.get(), &overflow) : 0;
    if (overflow == 0) {
        if (auto matrix = TokenMatrix::of(args.lookup(s_torch), labels, ignore_index)) {
            matrix->replace_all(pad);
            return;
        }
    }
    Ref masked_fill = getattr(labels, s_masked_fill);
    Ref is_padding = compare(getitem(batch, s_labels), pad_token_id, Py_EQ);
    setitem(batch, s_labels, call(masked_fill, is_padding, ignore_index));
}

// Where `[:stop]` ends in a row of `cols` positions, as slicing reads it.
std::int64_t slice_end(std::int64_t stop, std::int64_t cols) {
    if (stop < 0) stop = stop + cols < 0 ? 0 : stop + cols;
    return stop < cols ? stop : cols;
}

// `batch["labels"][i, :start + n] = value`, or `batch["labels"][i, :] = value`
// when `start` is None: in the labels' memory when they allow it, else as a
// tensor operation.
void fill_row(Handle torch, Handle batch, Py_ssize_t i, Handle start, Py_ssize_t n, Handle value) {
    Ref labels = getitem(batch, s_labels);
    auto stop = is_none(start) ? std::optional(std::numeric_limits<std::int64_t>::max())
                               : TokenMatrix::slice_stop(torch, start, n);
    auto matrix = stop ? TokenMatrix::of(torch, labels, value) : std::nullopt;
    if (matrix && i < matrix->rows()) {
        matrix->fill_prefix(i, slice_end(*stop, matrix->cols()));
    } else {
        fill_prefix(labels, i, is_none(start) ? none() : add(start, integer(n)), value);
    }
}

// Row i: masked up to the end of the first template occurrence (whole when
// there is none), then set to 0 in evaluation mode.
void mask_row(const Args& args, Handle self, Handle batch, Py_ssize_t i, Handle eval_mode) {
    Ref row = getitem(getitem(batch, s_labels), integer(i));
    Ref start = call_method(self, s_detect_response_template_start_idx, row);
    Ref torch = args.lookup(s_torch);
    const Py_ssize_t n = is_none(start) ? 0 : len(getattr(self, s_response_token_ids));
    fill_row(torch, batch, i, start, n, getattr(self, s_ignore_index));
    if (truthy(eval_mode)) fill_row(torch, batch, i, Py_None, 0, integer(0));
}

// Whether `self.detect_response_template_start_idx` is this module's own
// method, so that searching inline gives exactly what calling it would.
bool searches_with_own_method(Handle self) {
    Ref method = getattr(self, s_detect_response_template_start_idx);
    return PyMethod_Check(method.get()) && PyMethod_GET_SELF(method.get()) == self.ptr &&
           is_function_of(PyMethod_GET_FUNCTION(method.get()), detect_response_template_start_idx);
}

// The labels' memory, the template and the search method as the inline masking
// needs them; nothing when any of them rules it out.
struct InlineMasking {
    Ref labels;
    TokenMatrix matrix;
    std::vector<std::int64_t> ids;

    static std::optional<InlineMasking> of(const Args& args, Handle self, Handle batch, Handle eval_mode) {
        if (!PyBool_Check(eval_mode.ptr)) return {};  // its truth value could run code per row
        Ref labels = getitem(batch, s_labels);
        auto ids = template_ids(getattr(self, s_response_token_ids));
        if (!ids || !searches_with_own_method(self)) return {};
        auto matrix = TokenMatrix::of(args.lookup(s_torch), labels, getattr(self, s_ignore_index));
        if (!matrix) return {};
        return InlineMasking{std::move(labels), *matrix, std::move(*ids)};
    }

    // Whether nothing the masking relies on changed while Python code ran.
    bool still_holds(const Args& args, Handle self, Handle batch) const {
        auto now = of(args, self, batch, Py_False);
        return now && now->labels.get() == labels.get() && now->ids == ids && now->matrix.same_view(matrix);
    }
};

// The masking of `mask_row` for every row, searching each row's memory inline.
// Only a row without the template runs Python code (the warning); after it the
// view is checked again, and if it no longer holds, `mask_row` finishes the
// batch, so no write goes to memory the labels gave up.
void mask_rows_inline(const Args& args, Handle self, Handle batch, const InlineMasking& masking, Handle eval_mode) {
    const bool evaluation = eval_mode.ptr == Py_True;
    const TokenMatrix& labels = masking.matrix;
    const auto n = static_cast<std::int64_t>(masking.ids.size());
    for (std::int64_t row = 0; row < labels.rows(); ++row) {
        const std::int64_t start = labels.find(row, masking.ids);
        if (start >= 0) {
            labels.fill_prefix(row, start + n);
        } else {
            Ref searched = getitem(masking.labels, integer(row));
            Ref decoded = call_method(getattr(self, s_tokenizer), s_decode, decodable(self, searched));
            warn_missing_template(args, getattr(self, s_response_template), decoded);
            if (!masking.still_holds(args, self, batch)) {
                Ref torch = args.lookup(s_torch);
                fill_row(torch, batch, row, Py_None, 0, getattr(self, s_ignore_index));
                if (evaluation) fill_row(torch, batch, row, Py_None, 0, integer(0));
                const Py_ssize_t rows = len(getitem(batch, s_labels));
                for (Py_ssize_t i = row + 1; i < rows; ++i) mask_row(args, self, batch, i, eval_mode);
                return;
            }
            labels.fill_prefix(row, labels.cols());
        }
        if (evaluation) labels.zero_row(row);
    }
}

Ref torch_call_body(const Args& args) {
    Handle self = args[0], examples = args[1];
    Fields fields = gather_fields(examples);
    Ref messages = getitem(fields.values, s_messages);
    delitem(fields.values, s_messages);
    if (truthy(getattr(self, s_processor))) {
        Ref image_inputs = new_list();
        for_each(messages, [&](Handle conversation) { append(image_inputs, image_input(args, conversation)); });
        setitem(fields.values, s_images, image_inputs);
    }
    Ref encoder = choose_encoder(args, getattr(self, s_processor));
    Ref batch = call(encoder, getattr(self, s_tokenizer), getattr(self, s_processor), fields.values);
    copy_labels(args, batch);
    mask_padding(args, self, batch);
    if (auto masking = InlineMasking::of(args, self, batch, fields.eval_mode)) {
        mask_rows_inline(args, self, batch, *masking, fields.eval_mode);
    } else {
        const Py_ssize_t rows = len(getitem(batch, s_labels));
        for (Py_ssize_t i = 0; i < rows; ++i) mask_row(args, self, batch, i, fields.eval_mode);
    }
    write_index_column(args, examples, batch, fields.eval_mode);
    return batch;
}

}  // namespace

const FunctionSpec collator_init = collator_init_method(collator_init_body);
const FunctionSpec detect_response_template_start_idx{
    "detect_response_template_start_idx", {{"self"}, {"ids"}}, detect_start_body};
const FunctionSpec torch_call = torch_call_method(torch_call_body);

}  // namespace trainfeed2
