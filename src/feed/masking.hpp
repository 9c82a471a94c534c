// The collators' masking of `batch["labels"]`, one engine for both modules.
//
// Row by row, every position up to the end of the first occurrence of the
// response template gets the ignore index, and a row without it is masked
// whole. Two paths with identical results: a contiguous CPU int64/int32
// labels tensor is searched and written in its memory, one pass per row (the
// views of feed/token_matrix.hpp); any other is masked by the module's own
// tensor operations. Both give the same labels and the same warnings. What
// sets the modules apart is their policy: the padding masked first, how a row
// is searched with tensor operations, what the warning decodes, and whether
// evaluation rows are then set to 0.
#pragma once

#include "pyapi/function.hpp"

namespace feed {

// What one collator call masks by: made with the calling module's namespace
// and the collator, then handed the batch by every step that reads it.
class MaskingPolicy {
public:
    MaskingPolicy(const pyapi::Args& call_args, pyapi::Handle collator) : args_(call_args), collator_(collator) {}
    MaskingPolicy(const MaskingPolicy&) = delete;
    MaskingPolicy& operator=(const MaskingPolicy&) = delete;
    virtual ~MaskingPolicy() = default;

    // Masks the padding of the fresh labels copy, before any row is searched.
    virtual void mask_padding(pyapi::Handle /*batch*/) const {}
    // Row `row` of `batch["labels"]` searched with tensor operations: the
    // start of the template, or None once the row's warning is issued.
    virtual pyapi::Ref search(pyapi::Handle batch, Py_ssize_t row) const = 0;
    // The warning for a row that the memory pass found without the template;
    // `labels` is the labels tensor being masked.
    virtual void warn_missing(pyapi::Handle batch, Py_ssize_t row, pyapi::Handle labels) const = 0;
    // Whether the memory pass gives what `search` would; asked before the pass
    // and again whenever Python code ran during it. It must rule the pass out
    // wherever `zeroes_rows` could answer differently from one row to the next.
    virtual bool memory_allowed() const { return true; }
    // Whether a row, once masked, is set to 0 as a whole (evaluation rows);
    // asked for each row by the tensor operations, once by the memory pass.
    virtual bool zeroes_rows() const { return false; }

    // The calling module's namespace.
    const pyapi::Args& args() const { return args_; }
    // The collator.
    pyapi::Handle collator() const { return collator_; }

private:
    const pyapi::Args& args_;
    pyapi::Handle collator_;
};

// Masks `batch["labels"]` by `policy`: its padding first, then every row. The
// row count is taken once, after the padding, whatever Python code run on the
// way does to the labels.
void mask_labels(const MaskingPolicy& policy, pyapi::Handle batch);

// The tensor-operations search: the first candidate p (an element of the
// candidate tensor) at which `row[p:p+n]` equals the template, or an empty Ref
// when there is none. `response_token_ids` is read again for each candidate,
// as the loop would.
pyapi::Ref find_template_start(pyapi::Handle torch, pyapi::Handle row, pyapi::Handle response_token_ids,
                               pyapi::Handle device);

// `collator.ignore_index` as a C integer, for the passes that write it themselves.
std::int64_t ignore_index_of(pyapi::Handle collator);

// `warnings.warn("Could not find response key ...", UserWarning)`, with both
// names looked up in the calling module's namespace.
void warn_missing_template(const pyapi::Args& args, pyapi::Handle response_template, pyapi::Handle decoded_row);

}  // namespace feed
