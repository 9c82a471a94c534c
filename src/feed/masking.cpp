#include "feed/masking.hpp"

#include <limits>
#include <optional>
#include <vector>

#include "feed/names.hpp"
#include "feed/token_matrix.hpp"

namespace feed {

using namespace pyapi;

namespace {

// --- the tensor-operations path ----------------------------------------------

// `labels[row, :stop] = value`, as a tensor operation; `stop` may be None.
void fill_prefix(Handle labels, Py_ssize_t row, Handle stop, Handle value) {
    setitem(labels, tuple(integer(row), slice(Py_None, stop)), value);
}

// Where `[:stop]` ends in a row of `cols` positions, as slicing reads it.
std::int64_t slice_end(std::int64_t stop, std::int64_t cols) {
    if (stop < 0) stop = stop + cols < 0 ? 0 : stop + cols;
    return stop < cols ? stop : cols;
}

// `batch["labels"][row, :start + n] = value`, or `batch["labels"][row, :] = value`
// when `start` is None: in the labels' memory when they allow it, else as a
// tensor operation.
void fill_row(Handle torch, Handle batch, Py_ssize_t row, Handle start, Py_ssize_t n, Handle value) {
    Ref labels = getitem(batch, s_labels);
    auto stop = is_none(start) ? std::optional(std::numeric_limits<std::int64_t>::max())
                               : TokenMatrix::slice_stop(torch, start, n);
    auto matrix = stop ? TokenMatrix::of(torch, labels, value) : std::nullopt;
    if (matrix && row < matrix->rows()) {
        matrix->fill_prefix(row, slice_end(*stop, matrix->cols()));
    } else {
        fill_prefix(labels, row, is_none(start) ? none() : add(start, integer(n)), value);
    }
}

// One row by the module's tensor operations.
void mask_row(const MaskingPolicy& policy, Handle batch, Py_ssize_t row) {
    Handle self = policy.collator();
    Ref start = policy.search(batch, row);
    Ref torch = policy.args().lookup(s_torch);
    const Py_ssize_t n = is_none(start) ? 0 : len(getattr(self, s_response_token_ids));
    fill_row(torch, batch, row, start, n, getattr(self, s_ignore_index));
    if (policy.zeroes_rows()) fill_row(torch, batch, row, Py_None, 0, integer(0));
}

// --- the memory pass ---------------------------------------------------------

// The labels' memory and the template's ids, as the memory pass relies on them.
struct MemoryView {
    Ref labels;
    TokenMatrix matrix;
    std::vector<std::int64_t> ids;

    // Every attribute is read before the view is taken: reading one may run Python code.
    static std::optional<MemoryView> of(const MaskingPolicy& policy, Ref labels) {
        Handle self = policy.collator();
        auto ids = template_ids(getattr(self, s_response_token_ids));
        if (!ids || !policy.memory_allowed()) return {};
        Ref ignore_index = getattr(self, s_ignore_index);
        auto matrix = TokenMatrix::of(policy.args().lookup(s_torch), labels, ignore_index);
        if (!matrix) return {};
        return MemoryView{std::move(labels), *matrix, std::move(*ids)};
    }

    // Whether the view still describes the batch: the same labels object over
    // the same memory and shape, the same template and fill value.
    bool still_holds(const MaskingPolicy& policy, Handle batch) const {
        Ref labels_now = getitem(batch, s_labels);
        if (labels_now.get() != labels.get()) return false;
        auto now = of(policy, std::move(labels_now));
        return now && now->ids == ids && now->matrix.same_view(matrix);
    }
};

// One pass over the labels' memory per row. Only a row without the template
// runs Python code (the warning), which may resize the labels, give them new
// storage, rebind them or change the collator; after it the view is checked
// again, and once it no longer holds, that row is masked whole by tensor
// operations and the rest is left to them, so no write goes to memory the
// labels gave up. Returns the first row left.
Py_ssize_t mask_in_memory(const MaskingPolicy& policy, Handle batch, const MemoryView& view) {
    const TokenMatrix& labels = view.matrix;
    const auto n = static_cast<std::int64_t>(view.ids.size());
    const bool zeroes = policy.zeroes_rows();  // fixed: the pass needs a policy whose answer cannot change
    for (std::int64_t row = 0; row < labels.rows(); ++row) {
        const std::int64_t start = labels.find(row, view.ids);
        if (start >= 0) {
            labels.fill_prefix(row, start + n);
        } else {
            policy.warn_missing(batch, static_cast<Py_ssize_t>(row), view.labels);
            if (!view.still_holds(policy, batch)) {
                Ref torch = policy.args().lookup(s_torch);
                fill_row(torch, batch, row, Py_None, 0, getattr(policy.collator(), s_ignore_index));
                if (zeroes) fill_row(torch, batch, row, Py_None, 0, integer(0));
                return static_cast<Py_ssize_t>(row) + 1;
            }
            labels.fill_prefix(row, labels.cols());
        }
        if (zeroes) labels.zero_row(row);
    }
    return static_cast<Py_ssize_t>(labels.rows());
}

}  // namespace

void mask_labels(const MaskingPolicy& policy, Handle batch) {
    policy.mask_padding(batch);
    Ref labels = getitem(batch, s_labels);
    auto view = MemoryView::of(policy, labels.copy());
    // A view's rows are the tensor's length, read without a call.
    const Py_ssize_t rows = view ? static_cast<Py_ssize_t>(view->matrix.rows()) : len(labels);
    Py_ssize_t row = view ? mask_in_memory(policy, batch, *view) : 0;
    for (; row < rows; ++row) mask_row(policy, batch, row);
}

Ref find_template_start(Handle torch, Handle row, Handle response_token_ids, Handle device) {
    Ref first = getitem(response_token_ids, integer(0));
    Ref is_first = compare(row, first, Py_EQ);
    Ref candidates = getitem(call_method(is_first, s_nonzero, kw(s_as_tuple, Py_True)), integer(0));
    Ref start;
    Ref equal = getattr(torch, s_equal);
    Ref tensor = getattr(torch, s_tensor);
    for_each(candidates, [&](Handle candidate) {
        Ref stop = add(candidate, integer(len(response_token_ids)));
        Ref window = getitem(row, slice(candidate, stop));
        Ref expected = call(tensor, response_token_ids, kw(s_device, device));
        if (!truthy(call(equal, window, expected))) return Flow::next;
        start = Ref::borrow(candidate.ptr);
        return Flow::stop;
    });
    return start;
}

std::int64_t ignore_index_of(Handle collator) { return as_int64(getattr(collator, s_ignore_index)); }

void warn_missing_template(const Args& args, Handle response_template, Handle decoded_row) {
    Ref message = text("Could not find response key `");
    message = add(message, str(response_template));
    message = add(message, text("` in the following instance: "));
    message = add(message, str(decoded_row));
    message = add(message, text(". This instance will be ignored in loss calculation. Note, if this happens often, "
                                "consider increasing the `max_seq_length`."));
    call_method(args.lookup(s_warnings), s_warn, message, args.lookup(s_UserWarning));
}

}  // namespace feed
