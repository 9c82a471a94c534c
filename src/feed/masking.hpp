// The collators' masking of `batch["labels"]`, one engine for both modules.
//
// Row by row, every position up to the end of the first occurrence of the
// response template gets the ignore index, and a row without it is masked
// whole. A contiguous CPU int64/int32 labels tensor is searched and written in
// its memory; any other is masked by the module's own tensor operations. Both
// give the same labels and the same warnings. What sets the modules apart is
// their policy: the padding masked first, how a row is searched with tensor
// operations, what the warning decodes, and whether evaluation rows are then
// set to 0.
#pragma once

#include "pyapi/function.hpp"

namespace feed {

class MaskingPolicy {
public:
    MaskingPolicy(const pyapi::Args& call_args, pyapi::Handle collator) : args(call_args), self(collator) {}
    MaskingPolicy(const MaskingPolicy&) = delete;
    MaskingPolicy& operator=(const MaskingPolicy&) = delete;
    virtual ~MaskingPolicy() = default;

    // Masks the padding of the fresh labels copy, before any row is searched.
    virtual void mask_padding() const {}
    // Row `row` of `batch["labels"]` searched with tensor operations: the
    // start of the template, or None once the row's warning is issued.
    virtual pyapi::Ref search(Py_ssize_t row) const = 0;
    // The warning for a row that the memory pass found without the template;
    // `labels` is the labels tensor being masked.
    virtual void warn_missing(Py_ssize_t row, pyapi::Handle labels) const = 0;
    // Whether the memory pass gives what `search` would; asked before the pass
    // and again whenever Python code ran during it. It must rule the pass out
    // wherever `zeroes_rows` could answer differently from one row to the next.
    virtual bool memory_allowed() const { return true; }
    // Whether a row, once masked, is set to 0 as a whole (evaluation rows);
    // asked for each row by the tensor operations, once by the memory pass.
    virtual bool zeroes_rows() const { return false; }

    const pyapi::Args& args;        // the calling module's namespace
    pyapi::Handle self;             // the collator
    pyapi::Handle batch = nullptr;  // the encoder's result, once there is one
};

// Masks every row of `policy.batch["labels"]`. The row count is taken once, at
// the start, whatever Python code run on the way does to the labels.
void mask_labels(const MaskingPolicy& policy);

// `batch["labels"][row, :start + n] = value`, or `batch["labels"][row, :] = value`
// when `start` is None: in the labels' memory when they allow it, else as a
// tensor operation.
void fill_row(pyapi::Handle torch, pyapi::Handle batch, Py_ssize_t row, pyapi::Handle start, Py_ssize_t n,
              pyapi::Handle value);

}  // namespace feed
