#include "feed/masking.hpp"

#include <limits>
#include <optional>
#include <vector>

#include "feed/names.hpp"
#include "feed/template_search.hpp"

namespace feed {

using namespace pyapi;

namespace {

// Where `[:stop]` ends in a row of `cols` positions, as slicing reads it.
std::int64_t slice_end(std::int64_t stop, std::int64_t cols) {
    if (stop < 0) stop = stop + cols < 0 ? 0 : stop + cols;
    return stop < cols ? stop : cols;
}

// The labels' memory and the template's ids, as the memory pass relies on them.
struct MemoryView {
    Ref labels;
    TokenMatrix matrix;
    std::vector<std::int64_t> ids;

    // Every attribute is read before the view is taken: reading one may run Python code.
    static std::optional<MemoryView> of(const MaskingPolicy& policy, Ref labels) {
        auto ids = template_ids(getattr(policy.self, s_response_token_ids));
        if (!ids || !policy.memory_allowed()) return {};
        Ref ignore_index = getattr(policy.self, s_ignore_index);
        auto matrix = TokenMatrix::of(policy.args.lookup(s_torch), labels, ignore_index);
        if (!matrix) return {};
        return MemoryView{std::move(labels), *matrix, std::move(*ids)};
    }

    // Whether the view still describes the batch: the same labels object over
    // the same memory and shape, the same template and fill value.
    bool still_holds(const MaskingPolicy& policy) const {
        Ref labels_now = getitem(policy.batch, s_labels);
        if (labels_now.get() != labels.get()) return false;
        auto now = of(policy, std::move(labels_now));
        return now && now->ids == ids && now->matrix.same_view(matrix);
    }
};

// One row by the module's tensor operations.
void mask_row(const MaskingPolicy& policy, Py_ssize_t row) {
    Ref start = policy.search(row);
    Ref torch = policy.args.lookup(s_torch);
    const Py_ssize_t n = is_none(start) ? 0 : len(getattr(policy.self, s_response_token_ids));
    fill_row(torch, policy.batch, row, start, n, getattr(policy.self, s_ignore_index));
    if (policy.zeroes_rows()) fill_row(torch, policy.batch, row, Py_None, 0, integer(0));
}

// One pass over the labels' memory per row. Only a row without the template
// runs Python code (the warning), which may resize the labels, give them new
// storage, rebind them or change the collator; after it the view is checked
// again, and once it no longer holds, that row is masked whole by tensor
// operations and the rest is left to them, so no write goes to memory the
// labels gave up. Returns the first row left.
Py_ssize_t mask_in_memory(const MaskingPolicy& policy, const MemoryView& view) {
    const TokenMatrix& labels = view.matrix;
    const auto n = static_cast<std::int64_t>(view.ids.size());
    const bool zeroes = policy.zeroes_rows();  // fixed: the pass needs a policy whose answer cannot change
    for (std::int64_t row = 0; row < labels.rows(); ++row) {
        const std::int64_t start = labels.find(row, view.ids);
        if (start >= 0) {
            labels.fill_prefix(row, start + n);
        } else {
            policy.warn_missing(static_cast<Py_ssize_t>(row), view.labels);
            if (!view.still_holds(policy)) {
                Ref torch = policy.args.lookup(s_torch);
                fill_row(torch, policy.batch, row, Py_None, 0, getattr(policy.self, s_ignore_index));
                if (zeroes) fill_row(torch, policy.batch, row, Py_None, 0, integer(0));
                return static_cast<Py_ssize_t>(row) + 1;
            }
            labels.fill_prefix(row, labels.cols());
        }
        if (zeroes) labels.zero_row(row);
    }
    return static_cast<Py_ssize_t>(labels.rows());
}

}  // namespace

void mask_labels(const MaskingPolicy& policy) {
    Ref labels = getitem(policy.batch, s_labels);
    auto view = MemoryView::of(policy, labels.copy());
    // A view's rows are the tensor's length, read without a call.
    const Py_ssize_t rows = view ? static_cast<Py_ssize_t>(view->matrix.rows()) : len(labels);
    Py_ssize_t row = view ? mask_in_memory(policy, *view) : 0;
    for (; row < rows; ++row) mask_row(policy, row);
}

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

}  // namespace feed
