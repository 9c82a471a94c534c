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
    Ref processor_type =
        truthy(processor) ? call(args.lookup(s_detect_processor_type), processor) : Ref::borrow(s_default.get());
    setattr(self, s_processor_type, processor_type);
    encode_response_template(self);
    return none();
}

void warn_missing_template_in_row(const Args& args, Handle self, Handle batch, Py_ssize_t row) {
    Ref input_row = getitem(getitem(batch, s_input_ids), integer(row));
    Ref decoded = call_method(getattr(self, s_tokenizer), s_decode, input_row);
    warn_missing_template(args, getattr(self, s_response_template), decoded);
}

// The same masking made of tensor operations, for any tensor: rows `first` to
// `rows` - 1, with the labels, the template and the fill read again for each row.
void mask_rows_with_tensor_ops(const Args& args, Handle self, Handle batch, Py_ssize_t first, Py_ssize_t rows) {
    Ref torch = args.lookup(s_torch);
    for (Py_ssize_t row = first; row < rows; ++row) {
        Ref labels = getitem(batch, s_labels);
        Ref ids = getattr(self, s_response_token_ids);
        Ref start = find_template_start(torch, getitem(labels, integer(row)), ids, getattr(labels, s_device));
        Ref ignore_index = getattr(self, s_ignore_index);
        if (start) {
            fill_prefix(labels, row, add(start, integer(len(ids))), ignore_index);
        } else {
            warn_missing_template_in_row(args, self, batch, row);
            fill_prefix(getitem(batch, s_labels), row, Py_None, getattr(self, s_ignore_index));
        }
    }
}

// Whether `labels` still describes the batch: the same labels object over the
// same memory and shape, and the same template and fill value.
bool view_unchanged(const Args& args, Handle self, Handle batch, Handle labels_object, const TokenMatrix& labels,
                    const std::vector<std::int64_t>& ids) {
    Ref labels_now = getitem(batch, s_labels);
    if (labels_now.get() != labels_object.ptr) return false;
    auto ids_now = template_ids(getattr(self, s_response_token_ids));
    if (!ids_now || *ids_now != ids) return false;
    auto matrix = TokenMatrix::of(args.lookup(s_torch), labels_now, getattr(self, s_ignore_index));
    return matrix && matrix->same_view(labels);
}

// One pass over the labels' memory per row. Only a row without the template
// runs Python code (the tokenizer's decode, the warning machinery), which may
// resize the labels, give them new storage or rebind them; after it the view
// is checked again, and if it no longer holds, the tensor operations finish
// the batch, so no write goes to memory the labels gave up.
void mask_rows_in_memory(const Args& args, Handle self, Handle batch, Handle labels_object, const TokenMatrix& labels,
                         const std::vector<std::int64_t>& ids) {
    const auto n = static_cast<std::int64_t>(ids.size());
    const auto rows = static_cast<Py_ssize_t>(labels.rows());
    for (Py_ssize_t row = 0; row < rows; ++row) {
        const std::int64_t start = labels.find(row, ids);
        if (start >= 0) {
            labels.fill_prefix(row, start + n);
            continue;
        }
        warn_missing_template_in_row(args, self, batch, row);
        if (!view_unchanged(args, self, batch, labels_object, labels, ids)) {
            fill_prefix(getitem(batch, s_labels), row, Py_None, getattr(self, s_ignore_index));
            mask_rows_with_tensor_ops(args, self, batch, row + 1, rows);
            return;
        }
        labels.fill_prefix(row, labels.cols());
    }
}

Ref torch_call_body(const Args& args) {
    Handle self = args[0], examples = args[1];
    Fields fields = gather_fields(examples);

    Ref tokenizer = getattr(self, s_tokenizer);
    Ref processor = getattr(self, s_processor);
    Ref encoder = call(args.lookup(s_get_encoder), processor, tokenizer);
    Ref batch = call(encoder, getattr(self, s_tokenizer), getattr(self, s_processor), fields.values);
    copy_labels(args, batch);

    // Every attribute is read before the view is taken: reading one may run Python code.
    Ref labels = getitem(batch, s_labels);
    Ref ignore_index = getattr(self, s_ignore_index);
    auto ids = template_ids(getattr(self, s_response_token_ids));
    auto matrix = ids ? TokenMatrix::of(args.lookup(s_torch), labels, ignore_index) : std::nullopt;
    if (matrix && ids) {
        mask_rows_in_memory(args, self, batch, labels, *matrix, *ids);
    } else {
        mask_rows_with_tensor_ops(args, self, batch, 0, len(labels));
    }
    write_index_column(args, examples, batch, fields.eval_mode);
    return batch;
}

}  // namespace

const FunctionSpec collator_init = collator_init_method(collator_init_body);
const FunctionSpec torch_call = torch_call_method(torch_call_body);

}  // namespace trainfeed
