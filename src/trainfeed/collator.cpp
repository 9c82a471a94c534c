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

// One pass over the labels' memory per row.
void mask_rows_in_memory(const Args& args, Handle self, Handle batch, const TokenMatrix& labels,
                         const std::vector<std::int64_t>& ids) {
    const auto n = static_cast<std::int64_t>(ids.size());
    for (std::int64_t row = 0; row < labels.rows(); ++row) {
        const std::int64_t start = labels.find(row, ids);
        if (start >= 0) {
            labels.fill_prefix(row, start + n);
        } else {
            warn_and_mask_row(args, self, batch, static_cast<Py_ssize_t>(row));
            labels.fill_prefix(row, labels.cols());
        }
    }
}

// The same masking made of tensor operations, for any tensor.
void mask_rows_with_tensor_ops(const Args& args, Handle self, Handle batch) {
    Ref torch = args.lookup(s_torch);
    const Py_ssize_t rows = len(getitem(batch, s_labels));
    for (Py_ssize_t row = 0; row < rows; ++row) {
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

Ref torch_call_body(const Args& args) {
    Handle self = args[0], examples = args[1];
    Fields fields = gather_fields(examples);

    Ref tokenizer = getattr(self, s_tokenizer);
    Ref processor = getattr(self, s_processor);
    Ref encoder = call(args.lookup(s_get_encoder), processor, tokenizer);
    Ref batch = call(encoder, getattr(self, s_tokenizer), getattr(self, s_processor), fields.values);
    copy_labels(batch);

    Ref labels = getitem(batch, s_labels);
    Ref ignore_index = getattr(self, s_ignore_index);
    auto matrix = TokenMatrix::of(args.lookup(s_torch), labels, ignore_index);
    auto ids = matrix ? template_ids(getattr(self, s_response_token_ids)) : std::nullopt;
    if (matrix && ids) {
        mask_rows_in_memory(args, self, batch, *matrix, *ids);
    } else {
        mask_rows_with_tensor_ops(args, self, batch);
    }
    write_index_column(args, examples, batch, fields.eval_mode);
    return batch;
}

}  // namespace

const FunctionSpec collator_init = collator_init_method(collator_init_body);
const FunctionSpec torch_call = torch_call_method(torch_call_body);

}  // namespace trainfeed
