// The batch-memory view: rows of token ids read and written in the memory of
// a contiguous CPU int64/int32 tensor, as the labels copy, the masking engine's
// memory pass and the row statistics use it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "pyapi/ops.hpp"

namespace feed {

using pyapi::Handle;
using pyapi::Ref;

// Token ids whose memory can be used directly: an exact torch.Tensor on the
// CPU, contiguous, int64 or int32, seen as rows of equal length. Views are
// taken only while no torch function mode is active, since a mode answers for
// the tensor's methods (data_ptr() included); no Python code may run between
// taking a view and using it.
class TokenMatrix {
public:
    // The view of a 2-D `labels` whose dtype holds `fill`; otherwise nothing.
    static std::optional<TokenMatrix> of(Handle torch, Handle labels, Handle fill);
    // A 1-D `row` as a matrix of one row, for searching.
    static std::optional<TokenMatrix> of_row(Handle torch, Handle row);
    // A 2-D `ids` whatever value it could hold, for copying.
    static std::optional<TokenMatrix> of_ids(Handle torch, Handle ids);
    // Where slicing ends `[:start + n]` (before clamping to a row), when `start`
    // is an exact int or an exact 0-d int64/int32 tensor, read from its memory
    // (the tensor's sum wraps in its dtype); otherwise nothing.
    static std::optional<std::int64_t> slice_stop(Handle torch, Handle start, std::int64_t n);

    std::int64_t rows() const { return rows_; }
    std::int64_t cols() const { return cols_; }
    // The id at `row`, `col`.
    std::int64_t at(std::int64_t row, std::int64_t col) const {
        const std::int64_t i = row * cols_ + col;
        return wide_ ? static_cast<const std::int64_t*>(data_)[i] : static_cast<const std::int32_t*>(data_)[i];
    }
    // Sets the id at `row`, `col` (which must fit the dtype).
    void put(std::int64_t row, std::int64_t col, std::int64_t value) const {
        const std::int64_t i = row * cols_ + col;
        if (wide_) {
            static_cast<std::int64_t*>(data_)[i] = value;
        } else {
            static_cast<std::int32_t*>(data_)[i] = static_cast<std::int32_t>(value);
        }
    }
    // Start of the first occurrence of `ids` in `row`, or -1.
    std::int64_t find(std::int64_t row, const std::vector<std::int64_t>& ids) const { return find(row, ids, 0, cols_); }
    // The same within positions [from, to) of `row`.
    std::int64_t find(std::int64_t row, const std::vector<std::int64_t>& ids, std::int64_t from, std::int64_t to) const;
    // Sets positions [0, stop) of `row` to the fill value; `stop` is clamped.
    void fill_prefix(std::int64_t row, std::int64_t stop) const { fill(row, 0, stop, fill_); }
    // Sets every position holding `value` to the fill value.
    void replace_all(long long value) const;
    // Sets every position where `mask` (of the same shape) holds 0 to the fill value.
    void fill_where_zero(const TokenMatrix& mask) const;
    // The same with zeros (evaluation rows).
    void zero_row(std::int64_t row) const { fill(row, 0, cols_, 0); }
    // Copies every element into `target`, which must have the same shape and dtype.
    bool copy_into(const TokenMatrix& target) const;
    // Sets positions [begin, end) of `row` to the fill value.
    void fill_range(std::int64_t row, std::int64_t begin, std::int64_t end) const { fill(row, begin, end, fill_); }
    // Copies positions [begin, end) of `row` from `source`, which must have the same layout.
    void copy_range(const TokenMatrix& source, std::int64_t row, std::int64_t begin, std::int64_t end) const;
    // The first and one past the last position of `row` holding anything but 0 (both 0 when none does).
    std::pair<std::int64_t, std::int64_t> nonzero_range(std::int64_t row) const;
    // Whether `other` has the same shape and dtype.
    bool same_layout(const TokenMatrix& other) const {
        return wide_ == other.wide_ && rows_ == other.rows_ && cols_ == other.cols_;
    }
    // Whether `other` views the same memory, in the same shape, dtype and fill.
    bool same_view(const TokenMatrix& other) const {
        return data_ == other.data_ && wide_ == other.wide_ && rows_ == other.rows_ && cols_ == other.cols_ &&
               fill_ == other.fill_;
    }

private:
    static std::optional<TokenMatrix> view(Handle torch, Handle tensor, long long dims);
    bool holds(long long value) const;
    template <class T>
    std::int64_t find_typed(std::int64_t row, const std::vector<std::int64_t>& ids, std::int64_t from,
                            std::int64_t to) const;
    // Sets positions [begin, end) of `row` to `value`; `end` is clamped.
    void fill(std::int64_t row, std::int64_t begin, std::int64_t end, std::int64_t value) const;
    template <class T>
    void fill_typed(std::int64_t row, std::int64_t begin, std::int64_t end, std::int64_t value) const;
    template <class T>
    std::pair<std::int64_t, std::int64_t> nonzero_typed(std::int64_t row) const;
    template <class T>
    void replace_typed(long long value) const;

    void* data_ = nullptr;
    bool wide_ = true;  // int64, else int32
    std::int64_t rows_ = 0;
    std::int64_t cols_ = 0;
    std::int64_t fill_ = 0;
};

// The template's ids when they are a non-empty list of ints that fit int64.
std::optional<std::vector<std::int64_t>> template_ids(Handle response_token_ids);

}  // namespace feed
