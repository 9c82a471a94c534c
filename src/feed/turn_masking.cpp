#include "feed/turn_masking.hpp"

#include "feed/names.hpp"
#include "feed/token_matrix.hpp"

namespace feed {

using namespace pyapi;

namespace {

// Start of the first occurrence of `seq` in ids[from, to), or -1.
std::int64_t find_in(const std::vector<std::int64_t>& ids, std::int64_t from, std::int64_t to,
                     const std::vector<std::int64_t>& seq) {
    const auto n = static_cast<std::int64_t>(seq.size());
    for (std::int64_t p = from; p + n <= to; ++p) {
        std::int64_t k = 0;
        while (k < n && ids[static_cast<std::size_t>(p + k)] == seq[static_cast<std::size_t>(k)]) ++k;
        if (k == n) return p;
    }
    return -1;
}

// The first and one past the last real position of a row.
Span real_range(const std::vector<bool>& real) {
    std::int64_t begin = 0, end = static_cast<std::int64_t>(real.size());
    while (begin < end && !real[static_cast<std::size_t>(begin)]) ++begin;
    while (end > begin && !real[static_cast<std::size_t>(end - 1)]) --end;
    return {begin, end};
}

// A row's new labels: the ignore index, with the ids kept inside `spans`.
std::vector<std::int64_t> row_labels(const TurnRules& rules, const std::vector<std::int64_t>& ids,
                                     const std::vector<Span>& spans) {
    std::vector<std::int64_t> labels(ids.size(), rules.ignore_index);
    for (const Span& span : spans) {
        for (std::int64_t p = span.begin; p < span.end; ++p) labels[static_cast<std::size_t>(p)] = ids[static_cast<std::size_t>(p)];
    }
    return labels;
}

// --- the memory pass ---------------------------------------------------------

struct BatchView {
    TokenMatrix ids, labels;
    std::optional<TokenMatrix> mask;

    // Every tensor is read before the views are taken: reading one may run Python code.
    static std::optional<BatchView> of(Handle torch, Handle ids, Handle labels, Handle mask, const TurnRules& rules) {
        Ref ignore = integer(rules.ignore_index);
        auto ids_view = TokenMatrix::of_ids(torch, ids);
        auto labels_view = TokenMatrix::of(torch, labels, ignore);
        auto mask_view = mask.ptr ? TokenMatrix::of_ids(torch, mask) : std::nullopt;
        if (!ids_view || !labels_view || (mask.ptr && !mask_view)) return {};
        if (!ids_view->same_layout(*labels_view)) return {};
        if (mask_view && (mask_view->rows() != ids_view->rows() || mask_view->cols() != ids_view->cols())) return {};
        return BatchView{*ids_view, *labels_view, mask_view};
    }
};

void check_row_count(const TurnRules& rules, std::int64_t rows) {
    if (static_cast<std::int64_t>(rules.expected.size()) != rows) {
        raise(PyExc_ValueError, "expected_turns has %zd entries for a batch of %lld rows",
              static_cast<Py_ssize_t>(rules.expected.size()), static_cast<long long>(rows));
    }
}

// No Python code runs from the views' making to the last write.
std::vector<std::int64_t> mask_in_memory(const BatchView& view, const TurnRules& rules) {
    check_row_count(rules, view.ids.rows());
    std::vector<std::int64_t> missing;
    const auto cols = static_cast<std::size_t>(view.ids.cols());
    std::vector<std::int64_t> ids(cols);
    std::vector<bool> real(cols, true);
    for (std::int64_t row = 0; row < view.ids.rows(); ++row) {
        for (std::size_t p = 0; p < cols; ++p) {
            ids[p] = view.ids.at(row, static_cast<std::int64_t>(p));
            if (view.mask) real[p] = view.mask->at(row, static_cast<std::int64_t>(p)) != 0;
        }
        auto spans = trained_spans(rules, static_cast<std::size_t>(row), ids, real);
        if (!spans) missing.push_back(row);
        view.labels.store(row, row_labels(rules, ids, spans ? *spans : std::vector<Span>{}));
    }
    return missing;
}

// --- the tensor-operations path ----------------------------------------------

std::vector<std::int64_t> ids_of_row(Handle tensor, std::int64_t row) {
    std::vector<std::int64_t> ids;
    for_each(call_method(getitem(tensor, integer(row)), s_tolist), [&](Handle id) {
        const long long value = PyLong_AsLongLong(id.ptr);
        if (value == -1 && PyErr_Occurred()) raise();
        ids.push_back(value);
        return Flow::next;
    });
    return ids;
}

std::vector<bool> real_of_row(Handle mask, std::int64_t row, std::size_t cols) {
    if (!mask.ptr) return std::vector<bool>(cols, true);
    std::vector<bool> real;
    for_each(call_method(getitem(mask, integer(row)), s_tolist), [&](Handle value) {
        real.push_back(truthy(value));
        return Flow::next;
    });
    if (real.size() != cols) raise(PyExc_ValueError, "attention_mask and input_ids must have the same shape");
    return real;
}

// `labels[row, :] = torch.tensor(new_row)` for every row.
std::vector<std::int64_t> mask_by_tensor_operations(Handle torch, Handle ids, Handle labels, Handle mask,
                                                    const TurnRules& rules) {
    const auto rows = static_cast<std::int64_t>(len(ids));
    check_row_count(rules, rows);
    std::vector<std::int64_t> missing;
    Ref tensor = getattr(torch, s_tensor);
    for (std::int64_t row = 0; row < rows; ++row) {
        const std::vector<std::int64_t> row_ids = ids_of_row(ids, row);
        auto spans = trained_spans(rules, static_cast<std::size_t>(row), row_ids, real_of_row(mask, row, row_ids.size()));
        if (!spans) missing.push_back(row);
        Ref values = new_list();
        for (std::int64_t label : row_labels(rules, row_ids, spans ? *spans : std::vector<Span>{})) append(values, integer(label));
        setitem(labels, tuple(integer(row), slice(Py_None, Py_None)), call(tensor, values));
    }
    return missing;
}

}  // namespace

std::optional<std::vector<Span>> trained_spans(const TurnRules& rules, std::size_t row,
                                               const std::vector<std::int64_t>& ids,
                                               const std::vector<bool>& real) {
    const Span range = real_range(real);
    std::vector<Span> turns;
    const auto opened = static_cast<std::int64_t>(rules.opening.size());
    const auto closed = static_cast<std::int64_t>(rules.closing.size());
    for (std::int64_t p = range.begin;;) {
        const std::int64_t opening = find_in(ids, p, range.end, rules.opening);
        if (opening < 0) break;
        const std::int64_t content = opening + opened;
        const std::int64_t closing = find_in(ids, content, range.end, rules.closing);
        if (closing < 0) {  // cut off by truncation, or an evaluation prompt's open turn
            turns.push_back({content, range.end});
            break;
        }
        turns.push_back({content, closing + closed});
        p = closing + closed;
    }
    const auto found = static_cast<std::int64_t>(turns.size());
    const std::int64_t expected = rules.expected[row];
    const bool truncated = range.end - range.begin >= rules.max_length;
    if (found == 0 || found > expected || (found < expected && !truncated)) return {};
    if (!rules.last_turn_only) return turns;
    // The last turn is the conversation's, not the last one truncation left.
    if (found < expected) return std::vector<Span>{};
    return std::vector<Span>{turns.back()};
}

std::vector<std::int64_t> mask_turns(Handle torch, Handle batch, const TurnRules& rules) {
    Ref ids = getitem(batch, s_input_ids);
    Ref labels = getitem(batch, s_labels);
    Ref mask = contains(batch, s_attention_mask) ? getitem(batch, s_attention_mask) : Ref{};
    if (auto view = BatchView::of(torch, ids, labels, mask, rules)) return mask_in_memory(*view, rules);
    return mask_by_tensor_operations(torch, ids, labels, mask, rules);
}

}  // namespace feed
