#include "trainfeed/collator.hpp"

#include "feed/collate.hpp"
#include "feed/names.hpp"
#include "feed/template_search.hpp"
#include "trainfeed/names.hpp"

namespace trainfeed {

using namespace pyapi;
using namespace feed;

namespace {

Ref collator_init_body(const Args& args) {
    Handle self = args[0], processor = args[3];
    init_base_collator(args);
    Ref processor_type = truthy(processor) ? call(args.lookup(s_detect_processor_type), processor)
                                           : Ref::borrow(s_default.get());
    setattr(self, s_processor_type, processor_type);
    encode_response_template(self);
    return none();
}

void warn_and_mask_row(const Args& args, Handle self, Handle batch, Py_ssize_t row) {
    Ref input_row = getitem(getitem(batch, s_input_ids), integer(row));
    Ref decoded = call_method(getattr(self, s_tokenizer), s_decode, input_row);
    warn_missing_template(args, getattr(self, s_response_template), decoded);
}

// The same masking made of tensor operations, for any tensor, from `first_row` on.
void mask_rows_with_tensor_ops(const Args& args, Handle self, Handle batch, Py_ssize_t first_row = 0) {
    Ref torch = args.lookup(s_torch);
    const Py_ssize_t rows = len(getitem(batch, s_labels));
    for (Py_ssize_t row = first_row; row < rows; ++row) {
        Ref labels = getitem(batch, s_labels);
        Ref ids = getattr(self, s_response_token_ids);
        Ref start = find_template_start(torch, getitem(labels, integer(row)), ids, getattr(labels, s_device));
        Ref ignore_index = getattr(self, s_ignore_index);
        if (start) {
            fill_prefix(labels, row, add(start, integer(len(ids))), ignore_index);
        } else {
            warn_and_mask_row(args, self, batch, row);
            fill_prefix(labels, row, Py_None, ignore_index);
        }
    }
}

// One pass over the labels' memory per row. The warning for a row without the
// template runs Python code (the tokenizer's decode, warnings.warn and whatever
// its filters call), which may resize the labels or swap their storage: the
// view is taken again after it, and when none can be had, or the row count
// changed, this row and the rest are masked with tensor operations.
void mask_rows_in_memory(const Args& args, Handle self, Handle batch, Handle torch, Handle labels,
                         Handle ignore_index, TokenMatrix matrix, const std::vector<std::int64_t>& ids) {
    const auto n = static_cast<std::int64_t>(ids.size());
    const std::int64_t rows = matrix.rows();
    for (std::int64_t row = 0; row < rows; ++row) {
        const std::int64_t start = matrix.find(row, ids);
        if (start >= 0) {
            matrix.fill_prefix(row, start + n);
            continue;
        }
        warn_and_mask_row(args, self, batch, static_cast<Py_ssize_t>(row));
        auto fresh = TokenMatrix::of(torch, labels, ignore_index);
        if (!fresh || fresh->rows() != rows) {
            fill_prefix(labels, static_cast<Py_ssize_t>(row), Py_None, ignore_index);
            mask_rows_with_tensor_ops(args, self, batch, static_cast<Py_ssize_t>(row) + 1);
            return;
        }
        matrix = *fresh;
        matrix.fill_prefix(row, matrix.cols());
    }
}

Ref torch_call_body(const Args& args) {
    Handle self = args[0], examples = args[1];
    Ref values = gather(examples);
    Ref eval_mode = getitem(getitem(values, s_eval_mode), integer(0));
    delitem(values, s_eval_mode);
    getitem(values, s_idx);
    delitem(values, s_idx);

    Ref tokenizer = getattr(self, s_tokenizer);
    Ref processor = getattr(self, s_processor);
    Ref encoder = call(args.lookup(s_get_encoder), processor, tokenizer);
    Ref batch = call(encoder, getattr(self, s_tokenizer), getattr(self, s_processor), values);
    setitem(batch, s_labels, call_method(getitem(batch, s_input_ids), s_clone));

    Ref labels = getitem(batch, s_labels);
    Ref ignore_index = getattr(self, s_ignore_index);
    Ref torch = args.lookup(s_torch);
    // The template's ids are read first: reading an attribute can run Python code.
    auto ids = template_ids(getattr(self, s_response_token_ids));
    auto matrix = ids ? TokenMatrix::of(torch, labels, ignore_index) : std::nullopt;
    if (matrix && ids) {
        mask_rows_in_memory(args, self, batch, torch, labels, ignore_index, *matrix, *ids);
    } else {
        mask_rows_with_tensor_ops(args, self, batch);
    }
    write_index_column(args, examples, batch, eval_mode);
    return batch;
}

}  // namespace

const FunctionSpec collator_init{"__init__",
                                 {{"self"}, {"tokenizer"}, {"response_template"}, {"processor", default_none}},
                                 collator_init_body};
const FunctionSpec torch_call{"torch_call", {{"self"}, {"examples"}}, torch_call_body};

}  // namespace trainfeed
