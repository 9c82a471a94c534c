#include "feed/turn_masking.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "feed/names.hpp"
#include "feed/token_matrix.hpp"

namespace feed {

using namespace pyapi;

namespace {

// A half-open range of positions in a row.
struct Span {
    std::int64_t begin, end;
};

// The positions to train in one row, whose real tokens are [range.begin,
// range.end); `find(ids, from, to)` searches the row. Nothing when the row's
// turns cannot be found.
template <class Find>
std::optional<std::vector<Span>> trained_spans(const TurnRules& rules, std::int64_t row, Span range, Find&& find) {
    std::vector<Span> turns;
    const auto opened = static_cast<std::int64_t>(rules.opening.size());
    const auto closed = static_cast<std::int64_t>(rules.closing.size());
    for (std::int64_t p = range.begin;;) {
        const std::int64_t opening = find(rules.opening, p, range.end);
        if (opening < 0) break;
        const std::int64_t content = opening + opened;
        const std::int64_t closing = find(rules.closing, content, range.end);
        if (closing < 0) {  // cut off by truncation, or an evaluation prompt's open turn
            turns.push_back({content, range.end});
            break;
        }
        turns.push_back({content, closing + closed});
        p = closing + closed;
    }
    const auto found = static_cast<std::int64_t>(turns.size());
    const std::int64_t expected = rules.expected[static_cast<std::size_t>(row)];
    const bool truncated = range.end - range.begin >= rules.max_length;
    if (found == 0 || found > expected || (found < expected && !truncated)) return {};
    if (!rules.last_turn_only) return turns;
    // The last turn is the conversation's, not the last one truncation left.
    if (found < expected) return std::vector<Span>{};
    return std::vector<Span>{turns.back()};
}

void check_row_count(const TurnRules& rules, std::int64_t rows) {
    if (static_cast<std::int64_t>(rules.expected.size()) != rows) {
        raise(PyExc_ValueError, "%zd prompts for a batch of %lld rows", static_cast<Py_ssize_t>(rules.expected.size()),
              static_cast<long long>(rows));
    }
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
// searched whole before it is written, so labels that share the ids' memory
// are read as the ids were.
std::vector<std::int64_t> mask_in_memory(const BatchView& view, const TurnRules& rules) {
    check_row_count(rules, view.ids.rows());
    std::vector<std::int64_t> missing;
    const std::int64_t cols = view.ids.cols();
    for (std::int64_t row = 0; row < view.ids.rows(); ++row) {
        const auto [begin, end] =
            view.mask ? view.mask->nonzero_range(row) : std::pair<std::int64_t, std::int64_t>{0, cols};
        auto spans = trained_spans(rules, row, {begin, end},
                                   [&](const std::vector<std::int64_t>& seq, std::int64_t from, std::int64_t to) {
                                       return view.ids.find(row, seq, from, to);
                                   });
        if (!spans) {  // masked whole
            missing.push_back(row);
            spans.emplace();
        }
        std::int64_t masked_from = 0;
        for (const Span& span : *spans) {
            view.labels.fill_range(row, masked_from, span.begin);
            view.labels.copy_range(view.ids, row, span.begin, span.end);
            masked_from = span.end;
        }
        view.labels.fill_range(row, masked_from, cols);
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
    });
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

// Start of the first occurrence of `seq` in ids[from, to), or -1.
std::int64_t find_in(const std::vector<std::int64_t>& ids, const std::vector<std::int64_t>& seq, std::int64_t from,
                     std::int64_t to) {
    const auto n = static_cast<std::int64_t>(seq.size());
    for (std::int64_t p = from; p + n <= to; ++p) {
        if (std::equal(seq.begin(), seq.end(), ids.begin() + p)) return p;
    }
    return -1;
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
        auto spans = trained_spans(rules, row, real_range(mask, row, row_ids.size()),
                                   [&](const std::vector<std::int64_t>& seq, std::int64_t from, std::int64_t to) {
                                       return find_in(row_ids, seq, from, to);
                                   });
        if (!spans) {  // masked whole
            missing.push_back(row);
            spans.emplace();
        }
        std::vector<std::int64_t> row_labels(row_ids.size(), rules.ignore_index);
        for (const Span& span : *spans) {
            std::copy(row_ids.begin() + span.begin, row_ids.begin() + span.end, row_labels.begin() + span.begin);
        }
        Ref values = new_list();
        for (std::int64_t label : row_labels) append(values, integer(label));
        setitem(labels, tuple(integer(row), slice(Py_None, Py_None)), call(tensor, values));
    }
    return missing;
}

// Non-overlapping occurrences of `pattern` in `text`, both one byte a character.
std::int64_t count_narrow(std::string_view text, std::string_view pattern) {
    std::int64_t count = 0;
    for (std::size_t at = 0; at + pattern.size() <= text.size();) {
        const void* hit = std::memchr(text.data() + at, pattern[0], text.size() - pattern.size() + 1 - at);
        if (hit == nullptr) break;
        at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        if (text.compare(at, pattern.size(), pattern) == 0) {
            ++count;
            at += pattern.size();
        } else {
            ++at;
        }
    }
    return count;
}

std::string_view narrow_text(PyObject* text) {
    return {static_cast<const char*>(PyUnicode_DATA(text)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(text))};
}

}  // namespace

std::vector<std::int64_t> count_openings(Handle prompts, Handle opening) {
    if (!PyUnicode_Check(opening.ptr) || PyUnicode_GET_LENGTH(opening.ptr) == 0) {
        raise(PyExc_TypeError, "opening must be a non-empty str");
    }
    const bool narrow_opening = PyUnicode_KIND(opening.ptr) == PyUnicode_1BYTE_KIND;
    std::vector<std::int64_t> counts;
    for_each(prompts, [&](Handle prompt) {
        if (!PyUnicode_Check(prompt.ptr)) raise(PyExc_TypeError, "every prompt must be a str");
        if (narrow_opening && PyUnicode_KIND(prompt.ptr) == PyUnicode_1BYTE_KIND) {
            counts.push_back(count_narrow(narrow_text(prompt.ptr), narrow_text(opening.ptr)));
        } else {
            const Py_ssize_t count = PyUnicode_Count(prompt.ptr, opening.ptr, 0, PY_SSIZE_T_MAX);
            if (count < 0) raise();
            counts.push_back(count);
        }
    });
    return counts;
}

std::vector<std::int64_t> mask_turns(Handle torch, Handle batch, const TurnRules& rules) {
    Ref ids = getitem(batch, s_input_ids);
    Ref labels = getitem(batch, s_labels);
    Ref mask = contains(batch, s_attention_mask) ? getitem(batch, s_attention_mask) : Ref{};
    if (auto view = BatchView::of(torch, ids, labels, mask, rules)) return mask_in_memory(*view, rules);
    return mask_by_tensor_operations(torch, ids, labels, mask, rules);
}

}  // namespace feed
