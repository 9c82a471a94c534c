/*
 * Packs a padded batch into a single row by copying each input tensor into a `Grid`, walking the
 * grids once in row order to collect the real tokens, then replacing the batch's entries with
 * tensors made from the collected vectors. The grids own their values, so they do not depend on
 * the entries being replaced. Shapes are compared before the first write, so a mismatch raises
 * with the batch unchanged.
 */
#include "feed/padding_free.hpp"

#include <algorithm>
#include <vector>

#include "feed/names.hpp"
#include "feed/token_matrix.hpp"

namespace feed {

using namespace pyapi;

namespace {

// A 2-D tensor's values, read from its memory when it allows, else by `tolist()`.
struct Grid {
    std::int64_t rows = 0, cols = 0;
    // Row after row without gaps: with 4 columns, row 2, column 1 is at index 2 * 4 + 1 = 9.
    std::vector<std::int64_t> values;

    std::int64_t at(std::int64_t row, std::int64_t col) const {
        return values[static_cast<std::size_t>(row * cols + col)];
    }

    static Grid of(Handle torch, Handle tensor) {
        Grid grid;
        if (auto matrix = TokenMatrix::of_ids(torch, tensor)) {
            grid.rows = matrix->rows();
            grid.cols = matrix->cols();
            grid.values.reserve(static_cast<std::size_t>(grid.rows * grid.cols));
            for (std::int64_t r = 0; r < grid.rows; ++r) {
                for (std::int64_t c = 0; c < grid.cols; ++c) grid.values.push_back(matrix->at(r, c));
            }
            return grid;
        }
        // The slow path, for a tensor that gives no view: its nested lists are walked value by
        // value, and the column count comes from the rows themselves.
        for_each(call_method(tensor, s_tolist), [&](Handle row) {
            std::int64_t cols = 0;
            for_each(row, [&](Handle value) {
                grid.values.push_back(as_int64(value));
                ++cols;
            });
            // One width must hold for all rows, since `at` multiplies by it; the first row has
            // nothing to be compared with.
            if (grid.rows > 0 && cols != grid.cols) raise(PyExc_ValueError, "the batch's rows differ in length");
            grid.cols = cols;
            ++grid.rows;
        });
        return grid;
    }
};

// A new `[rows, cols]` tensor of `dtype` holding `values`: written in its memory, or built from a
// list when a view cannot be taken (a torch function mode is active).
Ref new_tensor(Handle torch, Handle dtype, std::int64_t rows, std::int64_t cols,
               const std::vector<std::int64_t>& values) {
    Ref shape = tuple(integer(static_cast<Py_ssize_t>(rows)), integer(static_cast<Py_ssize_t>(cols)));
    Ref tensor = call(getattr(torch, s_empty), shape, kw(s_dtype, dtype));
    // `torch.empty` leaves the memory uninitialized, so all `rows * cols` elements are written
    // before the tensor is returned.
    if (auto matrix = TokenMatrix::of_ids(torch, tensor)) {
        // With no elements the body never runs, so a `cols` of 0 is not divided by.
        for (std::int64_t i = 0; i < rows * cols; ++i)
            matrix->put(i / cols, i % cols, values[static_cast<std::size_t>(i)]);
        return tensor;
    }
    Ref nested = new_list();
    for (std::int64_t r = 0; r < rows; ++r) {
        Ref row = new_list();
        for (std::int64_t c = 0; c < cols; ++c) append(row, integer(values[static_cast<std::size_t>(r * cols + c)]));
        append(nested, row);
    }
    return call(getattr(torch, s_tensor), nested, kw(s_dtype, dtype));
}

}  // namespace

void lay_out_without_padding(Handle torch, Handle batch, std::int64_t ignore_index) {
    Ref ids_tensor = getitem(batch, s_input_ids);
    Ref mask_tensor = contains(batch, s_attention_mask) ? getitem(batch, s_attention_mask) : Ref{};
    Ref types_tensor = contains(batch, s_token_type_ids) ? getitem(batch, s_token_type_ids) : Ref{};
    const Grid ids = Grid::of(torch, ids_tensor);
    const Grid labels = Grid::of(torch, getitem(batch, s_labels));
    const Grid mask = mask_tensor ? Grid::of(torch, mask_tensor) : Grid{};
    const Grid types = types_tensor ? Grid::of(torch, types_tensor) : Grid{};
    auto same_shape = [&](const Grid& grid) { return grid.rows == ids.rows && grid.cols == ids.cols; };
    // An absent mask or token_type_ids leaves an empty grid, which is therefore compared only when
    // its tensor exists.
    if (!same_shape(labels) || (mask_tensor && !same_shape(mask)) || (types_tensor && !same_shape(types))) {
        raise(PyExc_ValueError, "input_ids, labels, attention_mask and token_type_ids must have one shape");
    }

    std::vector<std::int64_t> packed_ids, packed_labels, packed_types, positions, sequences;
    std::vector<std::int64_t> boundaries{0};
    std::int64_t longest = 0;
    // For example, ids 5 6 0 and 7 8 9 with mask rows 1 1 0 and 1 1 1 give ids 5 6 7 8 9,
    // positions 0 1 0 1 2, sequences 0 0 1 1 1, boundaries 0 2 5 and a longest of 3.
    for (std::int64_t row = 0; row < ids.rows; ++row) {
        std::int64_t position = 0;
        for (std::int64_t col = 0; col < ids.cols; ++col) {
            if (mask_tensor && mask.at(row, col) == 0) continue;
            packed_ids.push_back(ids.at(row, col));
            // Once labels are shifted by one for the loss, a sequence's first token would
            // otherwise be the target of the last token of the sequence packed before it.
            packed_labels.push_back(position == 0 ? ignore_index : labels.at(row, col));
            if (types_tensor) packed_types.push_back(types.at(row, col));
            positions.push_back(position++);
            sequences.push_back(row);
        }
        // A row without real tokens repeats the previous boundary, so the count stays at one more
        // than the rows.
        boundaries.push_back(boundaries.back() + position);
        longest = std::max(longest, position);
    }

    const auto n = static_cast<std::int64_t>(packed_ids.size());
    const auto sequence_count = static_cast<std::int64_t>(boundaries.size());
    Ref int64 = getattr(torch, s_int64), int32 = getattr(torch, s_int32);
    setitem(batch, s_input_ids, new_tensor(torch, int64, 1, n, packed_ids));
    setitem(batch, s_labels, new_tensor(torch, int64, 1, n, packed_labels));
    if (types_tensor) setitem(batch, s_token_type_ids, new_tensor(torch, int64, 1, n, packed_types));
    if (mask_tensor) delitem(batch, s_attention_mask);
    setitem(batch, s_position_ids, new_tensor(torch, int64, 1, n, positions));
    // Built as `[1, B+1]` and indexed with 0, since `new_tensor` makes 2-D tensors only.
    Ref cu_seq_lens = getitem(new_tensor(torch, int32, 1, sequence_count, boundaries), integer(0));
    setitem(batch, s_cu_seq_lens_q, cu_seq_lens);
    setitem(batch, s_cu_seq_lens_k, cu_seq_lens);
    Ref max_length = integer(static_cast<Py_ssize_t>(longest));
    setitem(batch, s_max_length_q, max_length);
    setitem(batch, s_max_length_k, max_length);
    setitem(batch, s_seq_idx, new_tensor(torch, int32, 1, n, sequences));
    setitem(batch, s_use_cache, Py_False);
}

}  // namespace feed
