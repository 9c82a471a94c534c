#include "feed/turn_masking.hpp"

#include <algorithm>
#include <optional>

#include "feed/names.hpp"
#include "feed/token_matrix.hpp"

namespace feed {

using namespace pyapi;

namespace {

// A half-open range of positions in a row.
struct Span {
    std::int64_t begin, end;
};

std::int64_t int64_of(Handle value) {
    if (!PyLong_Check(value.ptr)) raise(PyExc_TypeError, "the located turns must be ints");
    return as_int64(value);
}

std::vector<Handle> items_of(Handle sequence, Py_ssize_t size, const char* what) {
    if (!PyTuple_Check(sequence.ptr) || PyTuple_GET_SIZE(sequence.ptr) != size) {
        raise(PyExc_TypeError, "%s must be a tuple of %zd", what, size);
    }
    std::vector<Handle> items;
    items.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) items.emplace_back(PyTuple_GET_ITEM(sequence.ptr, i));
    return items;
}

// How many reference tokens after an expanded one must follow in the row for the
// two to be taken up again there.
constexpr std::int64_t resync_tokens = 8;

// For each of the row's positions, the reference token it is (-1: none). The
// two agree from the start as far as they can, then from the end; a position
// repeating its neighbour's id where the reference goes on is that neighbour's
// token repeated (an image token a processor expands). A reference token the
// row writes as a block of other tokens (Idefics3's `<image>`, written as its
// tile markers around the image tokens) is that block, where the reference's
// next tokens follow it (resync_tokens of them, or the rest of the reference):
// so a row cut on the right after them is aligned too. A row cut on the left
// agrees from the end alone.
std::vector<std::int64_t> align(const std::vector<std::int64_t>& row, const std::vector<std::int64_t>& ref) {
    const auto n = static_cast<std::int64_t>(row.size()), m = static_cast<std::int64_t>(ref.size());
    std::vector<std::int64_t> of(row.size(), -1);
    auto at = [](auto& v, std::int64_t i) -> auto& { return v[static_cast<std::size_t>(i)]; };
    // The first position after `from` where the reference from `j` goes on, or -1.
    auto taken_up = [&](std::int64_t from, std::int64_t j) -> std::int64_t {
        const std::int64_t length = std::min(resync_tokens, m - j);
        for (std::int64_t k = from; length > 0 && k + length <= n; ++k) {
            std::int64_t same = 0;
            while (same < length && at(row, k + same) == at(ref, j + same)) ++same;
            if (same == length) return k;
        }
        return -1;
    };
    std::int64_t i = 0;
    for (std::int64_t j = 0; i < n;) {
        if (j < m && at(row, i) == at(ref, j)) {
            at(of, i++) = j++;
        } else if (i > 0 && at(row, i) == at(row, i - 1)) {
            at(of, i) = at(of, i - 1);
            ++i;
        } else if (const std::int64_t k = i > 0 && j < m ? taken_up(i + 1, j + 1) : -1; k >= 0) {
            for (; i < k; ++i) at(of, i) = j;
            ++j;
        } else {
            break;
        }
    }
    for (std::int64_t k = n - 1, j = m - 1; k >= i; --k) {
        if (j >= 0 && at(row, k) == at(ref, j)) {
            at(of, k) = j--;
        } else if (k < n - 1 && at(of, k + 1) >= 0 && at(row, k) == at(row, k + 1)) {
            at(of, k) = at(of, k + 1);
        } else {
            break;
        }
    }
    return of;
}

// The positions to train among a row's real ids `row`, which start at column
// `begin` (positions relative to it); nothing when no assistant turn lies in them.
std::optional<std::vector<Span>> trained_spans(const RowTurns& located, bool last_turn_only,
                                               const std::vector<std::int64_t>& row, std::int64_t begin) {
    std::vector<std::int64_t> of;
    if (located.own_row) {
        of.reserve(row.size());
        for (std::size_t i = 0; i < row.size(); ++i) of.push_back(begin + static_cast<std::int64_t>(i));
    } else {
        of = align(row, located.ids);
    }
    const auto turns = static_cast<std::int64_t>(located.turns.size());
    bool found = false;
    std::vector<Span> spans;
    for (std::size_t i = 0; i < row.size(); ++i) {
        const std::int64_t token = of[i];
        if (token < 0) continue;
        bool trained = false;
        for (std::int64_t t = 0; t < turns; ++t) {
            const Turn& turn = located.turns[static_cast<std::size_t>(t)];
            if (token < turn.opening || token >= turn.end) continue;
            found = true;
            // The last turn is the conversation's, not the last one truncation left.
            const bool chosen = turn.answered && (!last_turn_only || t == turns - 1);
            trained = trained || (chosen && token >= turn.content);
        }
        if (!trained) continue;
        const auto position = static_cast<std::int64_t>(i);
        if (!spans.empty() && spans.back().end == position) {
            spans.back().end = position + 1;
        } else {
            spans.push_back({position, position + 1});
        }
    }
    if (!found) return {};
    return spans;
}

// A row as both paths read it: its real ids and where they stand among its columns.
struct RealIds {
    std::vector<std::int64_t> ids;
    Span range;
};

// The one per-row algorithm of both paths: each row read, the positions to train among its columns found
// (none for a row that holds no assistant turn, which is returned among the missing), then written.
template <class Read, class Write>
std::vector<std::int64_t> mask_rows(const TurnRules& rules, std::int64_t rows, Read read, Write write) {
    if (static_cast<std::int64_t>(rules.rows.size()) != rows) {
        raise(PyExc_ValueError, "%zd prompts for a batch of %lld rows", static_cast<Py_ssize_t>(rules.rows.size()),
              static_cast<long long>(rows));
    }
    std::vector<std::int64_t> missing;
    for (std::int64_t row = 0; row < rows; ++row) {
        const RealIds real = read(row);
        auto spans =
            trained_spans(rules.rows[static_cast<std::size_t>(row)], rules.last_turn_only, real.ids, real.range.begin);
        if (!spans) {  // masked whole
            missing.push_back(row);
            spans.emplace();
        }
        for (Span& span : *spans) span = {real.range.begin + span.begin, real.range.begin + span.end};
        write(row, *spans);
    }
    return missing;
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

// No Python code runs from the views' making to the last write. Each row is
// read whole before it is written, so labels that share the ids' memory are
// read as the ids were.
std::vector<std::int64_t> mask_in_memory(const BatchView& view, const TurnRules& rules) {
    const std::int64_t cols = view.ids.cols();
    auto read = [&](std::int64_t row) {
        const auto [begin, end] =
            view.mask ? view.mask->nonzero_range(row) : std::pair<std::int64_t, std::int64_t>{0, cols};
        RealIds real{{}, {begin, end}};
        for (std::int64_t col = begin; col < end; ++col) real.ids.push_back(view.ids.at(row, col));
        return real;
    };
    auto write = [&](std::int64_t row, const std::vector<Span>& spans) {
        std::int64_t masked_from = 0;
        for (const Span& span : spans) {
            view.labels.fill_range(row, masked_from, span.begin);
            view.labels.copy_range(view.ids, row, span.begin, span.end);
            masked_from = span.end;
        }
        view.labels.fill_range(row, masked_from, cols);
    };
    return mask_rows(rules, view.ids.rows(), read, write);
}

// --- the tensor-operations path ----------------------------------------------

std::vector<std::int64_t> ids_of_row(Handle tensor, std::int64_t row) {
    std::vector<std::int64_t> ids;
    for_each(call_method(getitem(tensor, integer(row)), s_tolist), [&](Handle id) { ids.push_back(as_int64(id)); });
    return ids;
}

// The first and one past the last real position of a row: all of it without a mask.
Span real_range(Handle mask, std::int64_t row, std::size_t cols) {
    if (!mask.ptr) return {0, static_cast<std::int64_t>(cols)};
    std::vector<bool> real;
    for_each(call_method(getitem(mask, integer(row)), s_tolist), [&](Handle value) { real.push_back(truthy(value)); });
    if (real.size() != cols) raise(PyExc_ValueError, "attention_mask and input_ids must have the same shape");
    Span range{0, static_cast<std::int64_t>(cols)};
    while (range.begin < range.end && !real[static_cast<std::size_t>(range.begin)]) ++range.begin;
    while (range.end > range.begin && !real[static_cast<std::size_t>(range.end - 1)]) --range.end;
    return range;
}

// `labels[row, :] = torch.tensor(new_row)` for every row.
std::vector<std::int64_t> mask_by_tensor_operations(Handle torch, Handle ids, Handle labels, Handle mask,
                                                    const TurnRules& rules) {
    Ref tensor = getattr(torch, s_tensor);
    std::vector<std::int64_t> row_ids;  // the row being masked
    auto read = [&](std::int64_t row) {
        row_ids = ids_of_row(ids, row);
        const Span range = real_range(mask, row, row_ids.size());
        return RealIds{{row_ids.begin() + range.begin, row_ids.begin() + range.end}, range};
    };
    auto write = [&](std::int64_t row, const std::vector<Span>& spans) {
        std::vector<std::int64_t> row_labels(row_ids.size(), rules.ignore_index);
        for (const Span& span : spans) {
            std::copy(row_ids.begin() + span.begin, row_ids.begin() + span.end, row_labels.begin() + span.begin);
        }
        Ref values = new_list();
        for (std::int64_t label : row_labels) append(values, integer(label));
        setitem(labels, tuple(integer(row), slice(Py_None, Py_None)), call(tensor, values));
    };
    return mask_rows(rules, static_cast<std::int64_t>(len(ids)), read, write);
}

}  // namespace

std::vector<RowTurns> read_rows(Handle located) {
    std::vector<RowTurns> rows;
    for_each(located, [&](Handle row) {
        const auto parts = items_of(row, 2, "a located row");
        RowTurns read;
        read.own_row = is_none(parts[0]);
        if (!read.own_row) for_each(parts[0], [&](Handle id) { read.ids.push_back(int64_of(id)); });
        for_each(parts[1], [&](Handle turn) {
            const auto fields = items_of(turn, 4, "a turn");
            read.turns.push_back({int64_of(fields[0]), int64_of(fields[1]), int64_of(fields[2]), truthy(fields[3])});
        });
        rows.push_back(std::move(read));
    });
    return rows;
}

std::vector<std::int64_t> mask_turns(Handle torch, Handle batch, const TurnRules& rules) {
    Ref ids = getitem(batch, s_input_ids);
    Ref labels = getitem(batch, s_labels);
    Ref mask = contains(batch, s_attention_mask) ? getitem(batch, s_attention_mask) : Ref{};
    if (auto view = BatchView::of(torch, ids, labels, mask, rules)) return mask_in_memory(*view, rules);
    return mask_by_tensor_operations(torch, ids, labels, mask, rules);
}

}  // namespace feed
