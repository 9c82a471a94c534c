/*
 * Searches, copies and overwrites token ids directly in the memory of a CPU int64 or int32 tensor.
 * The makers `of`, `of_row` and `of_ids` all pass through `view`, which gives no value unless the
 * tensor meets its conditions, leaving the caller to use tensor operations instead. The element
 * width is settled there once, and the row operations choose their typed template by it. Only `of`
 * sets the fill value that `replace_all` and `fill_where_zero` write.
 */
#include "feed/token_matrix.hpp"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>

#include "feed/names.hpp"

namespace feed {

using namespace pyapi;

// Gives no value for anything but a non-empty exact list of exact ints that fit 64 bits, so `find`
// can rely on there being a first id.
std::optional<std::vector<std::int64_t>> template_ids(Handle response_token_ids) {
    if (!PyList_CheckExact(response_token_ids.ptr) || PyList_GET_SIZE(response_token_ids.ptr) == 0) return {};
    std::vector<std::int64_t> ids;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(response_token_ids.ptr); ++i) {
        PyObject* id = PyList_GET_ITEM(response_token_ids.ptr, i);
        if (!PyLong_CheckExact(id)) return {};
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(id, &overflow);
        if (overflow != 0) return {};
        ids.push_back(value);
    }
    return ids;
}

namespace {

// True unless torch can tell that no torch function mode is active.
bool function_mode_possible(Handle torch) {
    Ref c_module = getattr_optional(torch, s__C);
    // Without the probe the answer is yes, which costs the view but keeps a mode's overrides in
    // effect.
    if (!c_module) return true;
    Ref mode_enabled = getattr_optional(c_module, s__is_torch_function_mode_enabled);
    return !mode_enabled || truthy(call(mode_enabled));
}

// The torch module itself, imported once: the views trust its Tensor type and
// dtypes, so a module namespace whose `torch` was rebound gets no view. There
// is one torch per process, so this is file-local storage (pyapi/module.hpp).
PyObject* genuine_torch() {
    static PyObject* torch = nullptr;  // strong, for the life of the process
    if (torch == nullptr) torch = check(PyImport_ImportModule("torch"));
    return torch;
}

}  // namespace

// The view takes no reference to the tensor, so the caller must keep it alive and its storage in
// place while using the view. Missing dimensions count as 1: a scalar is 1 by 1, and a 1-D tensor
// of 7 is 1 row by 7 columns.
std::optional<TokenMatrix> TokenMatrix::view(Handle torch, Handle tensor, long long dims) {
    if (torch.ptr != genuine_torch()) return {};
    // Subclasses such as `torch.nn.Parameter` are refused too: a subclass may override the
    // operations that direct access would bypass.
    if (reinterpret_cast<PyObject*>(Py_TYPE(tensor.ptr)) != getattr(torch, s_Tensor).get()) return {};
    if (function_mode_possible(torch)) return {};
    if (!truthy(getattr(tensor, s_is_cpu))) return {};
    Ref dtype = getattr(tensor, s_dtype);
    const bool wide = dtype.get() == getattr(torch, s_int64).get();
    if (!wide && dtype.get() != getattr(torch, s_int32).get()) return {};
    if (as_int64(call_method(tensor, s_dim)) != dims || !truthy(call_method(tensor, s_is_contiguous))) return {};

    Ref shape = getattr(tensor, s_shape);
    TokenMatrix matrix;
    matrix.wide_ = wide;
    matrix.rows_ = dims == 2 ? as_int64(getitem(shape, integer(0))) : 1;
    matrix.cols_ = dims == 0 ? 1 : as_int64(getitem(shape, integer(dims - 1)));
    matrix.data_ = PyLong_AsVoidPtr(call_method(tensor, s_data_ptr).get());
    // An empty tensor can have address 0, the same result as a failed conversion, so the pending
    // exception tells them apart.
    if (matrix.data_ == nullptr && PyErr_Occurred()) raise();
    return matrix;
}

std::optional<TokenMatrix> TokenMatrix::of(Handle torch, Handle labels, Handle fill) {
    if (!PyLong_CheckExact(fill.ptr)) return {};
    int overflow = 0;
    const long long fill_value = PyLong_AsLongLongAndOverflow(fill.ptr, &overflow);
    if (overflow != 0) return {};
    auto matrix = view(torch, labels, 2);
    // A fill too wide for int32 would be cut when written: 2**32 + 5 would become 5.
    if (!matrix || !matrix->holds(fill_value)) return {};
    matrix->fill_ = fill_value;
    return matrix;
}

std::optional<TokenMatrix> TokenMatrix::of_row(Handle torch, Handle row) { return view(torch, row, 1); }

std::optional<TokenMatrix> TokenMatrix::of_ids(Handle torch, Handle ids) { return view(torch, ids, 2); }

bool TokenMatrix::copy_into(const TokenMatrix& target) const {
    if (wide_ != target.wide_ || rows_ != target.rows_ || cols_ != target.cols_) return false;
    const auto bytes = static_cast<std::size_t>(rows_ * cols_) * (wide_ ? sizeof(std::int64_t) : sizeof(std::int32_t));
    // Shapes and widths match by now, so one block copy does. The two memories must not overlap,
    // and the size test keeps the null pointers of empty tensors away from `memcpy`.
    if (bytes > 0) std::memcpy(target.data_, data_, bytes);
    return true;
}

std::optional<std::int64_t> TokenMatrix::slice_stop(Handle torch, Handle start, std::int64_t n) {
    std::int64_t stop = 0;
    if (PyLong_CheckExact(start.ptr)) {
        // Python's sum is exact; slicing saturates it to the index range.
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(start.ptr, &overflow);
        // A start of 2**63 - 1 with n = 3 overflows upward and becomes the maximum. A downward
        // overflow becomes the minimum, which the bound at the end turns into no value.
        if (overflow != 0 || __builtin_add_overflow(value, n, &stop)) {
            stop = (overflow > 0 || (overflow == 0 && n > 0)) ? std::numeric_limits<std::int64_t>::max()
                                                              : std::numeric_limits<std::int64_t>::min();
        }
    } else {
        auto scalar = view(torch, start, 0);
        if (!scalar) return {};
        // Tensor addition wraps at the element width, so the sum is made unsigned, where wrapping
        // is defined: an int32 start of 2147483647 plus 1 gives -2147483648.
        if (scalar->wide_) {
            const auto value = *static_cast<const std::int64_t*>(scalar->data_);
            stop = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) + static_cast<std::uint64_t>(n));
        } else {
            const auto value = *static_cast<const std::int32_t*>(scalar->data_);
            stop = static_cast<std::int32_t>(static_cast<std::uint32_t>(value) + static_cast<std::uint32_t>(n));
        }
    }
    // -2**62 is torch's bound, not ours: it truncates a slice stop below it
    // and issues a UserWarning. Such a stop goes to the tensor operation, so
    // the warning comes as the Python would give it.
    if (stop < -(std::int64_t{1} << 62)) return {};
    return stop;
}

bool TokenMatrix::holds(long long value) const {
    return wide_ ||
           (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max());
}

namespace {

// Whether any of the eight ids from `values` equals `value`.
#if defined(__SSE2__)
bool any_of_eight(const std::int64_t* values, std::int64_t value) {
    const __m128i wanted = _mm_set1_epi64x(value);
    __m128i hits = _mm_setzero_si128();
    for (int k = 0; k < 8; k += 2) {
        // SSE2 has no 64-bit compare, so halves are compared, then swapped within each lane and
        // combined. 2**32 + 1 and 1 share the low half but not the high one, and do not match.
        const __m128i halves = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + k)), wanted);
        // A 64-bit lane is equal when both of its 32-bit halves are.
        hits = _mm_or_si128(hits, _mm_and_si128(halves, _mm_shuffle_epi32(halves, _MM_SHUFFLE(2, 3, 0, 1))));
    }
    return _mm_movemask_epi8(hits) != 0;
}

bool any_of_eight(const std::int32_t* values, std::int64_t value) {
    const __m128i wanted = _mm_set1_epi32(static_cast<std::int32_t>(value));
    const __m128i low = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values)), wanted);
    const __m128i high = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 4)), wanted);
    // `wanted` holds only the low 32 bits, so a value outside int32 must be ruled out here: 2**32
    // + 5 would match a 5.
    return static_cast<std::int64_t>(static_cast<std::int32_t>(value)) == value &&
           _mm_movemask_epi8(_mm_or_si128(low, high)) != 0;
}
#else
template <class T>
bool any_of_eight(const T* values, std::int64_t value) {
    bool any = false;
    for (int k = 0; k < 8; ++k) any |= values[k] == value;
    return any;
}
#endif

// The first position in [from, to) holding `value`, or `to`: eight ids at a
// time while none of them is it.
template <class T>
std::int64_t next_of(const T* values, std::int64_t from, std::int64_t to, std::int64_t value) {
    while (from + 8 <= to && !any_of_eight(values + from, value)) from += 8;
    while (from < to && values[from] != value) ++from;
    return from;
}

}  // namespace

// Returns a position counted from the row's start, or -1. `ids` must not be empty and `to` must
// stay within the row. In the row 1 2 2 3, the ids 2 3 searched from 0 to 4 fail at 1, where
// another 2 follows, and match at 2.
template <class T>
std::int64_t TokenMatrix::find_typed(std::int64_t row, const std::vector<std::int64_t>& ids, std::int64_t from,
                                     std::int64_t to) const {
    const T* values = static_cast<const T*>(data_) + row * cols_;
    const auto n = static_cast<std::int64_t>(ids.size());
    const std::int64_t first = ids[0];
    for (std::int64_t start = from; start + n <= to; ++start) {
        // The limit `to - n + 1` lies one past the last start where the whole template fits, so
        // finding nothing lands there and ends the loop.
        start = next_of(values, start, to - n + 1, first);
        if (start + n > to) break;
        std::int64_t k = 1;
        while (k < n && values[start + k] == ids[static_cast<std::size_t>(k)]) ++k;
        if (k == n) return start;
    }
    return -1;
}

template <class T>
void TokenMatrix::fill_typed(std::int64_t row, std::int64_t begin, std::int64_t end, std::int64_t value) const {
    T* values = static_cast<T*>(data_) + row * cols_;
    // Only the end is clamped: with 6 columns, 4 to 9 writes positions 4 and 5. `begin` must not
    // be negative.
    if (end > cols_) end = cols_;
    for (std::int64_t i = begin; i < end; ++i) values[i] = static_cast<T>(value);
}

// One offset serves both sides, so source and target must share width and column count, and `end`
// must stay within the row.
void TokenMatrix::copy_range(const TokenMatrix& source, std::int64_t row, std::int64_t begin, std::int64_t end) const {
    if (end <= begin) return;
    const std::size_t width = wide_ ? sizeof(std::int64_t) : sizeof(std::int32_t);
    const auto offset = static_cast<std::size_t>(row * cols_ + begin) * width;
    // memmove: the source may be this very memory.
    std::memmove(static_cast<char*>(data_) + offset, static_cast<const char*>(source.data_) + offset,
                 static_cast<std::size_t>(end - begin) * width);
}

// Trims zeros from both ends and keeps those inside: 0 0 5 0 7 0 gives {2, 5}. A row of zeros
// gives {cols_, cols_}, an empty range.
template <class T>
std::pair<std::int64_t, std::int64_t> TokenMatrix::nonzero_typed(std::int64_t row) const {
    const T* values = static_cast<const T*>(data_) + row * cols_;
    std::int64_t begin = 0, end = cols_;
    while (begin < end && values[begin] == 0) ++begin;
    while (end > begin && values[end - 1] == 0) --end;
    return {begin, end};
}

std::pair<std::int64_t, std::int64_t> TokenMatrix::nonzero_range(std::int64_t row) const {
    return wide_ ? nonzero_typed<std::int64_t>(row) : nonzero_typed<std::int32_t>(row);
}

template <class T>
void TokenMatrix::replace_typed(long long value) const {
    T* values = static_cast<T*>(data_);
    for (std::int64_t i = 0; i < rows_ * cols_; ++i) {
        if (values[i] == value) values[i] = static_cast<T>(fill_);
    }
}

void TokenMatrix::replace_all(long long value) const {
    if (wide_) {
        replace_typed<std::int64_t>(value);
    } else {
        replace_typed<std::int32_t>(value);
    }
}

// Loops over this view's shape, so the mask needs at least as many rows and columns.
void TokenMatrix::fill_where_zero(const TokenMatrix& mask) const {
    for (std::int64_t row = 0; row < rows_; ++row) {
        for (std::int64_t col = 0; col < cols_; ++col) {
            if (mask.at(row, col) == 0) put(row, col, fill_);
        }
    }
}

std::int64_t TokenMatrix::find(std::int64_t row, const std::vector<std::int64_t>& ids, std::int64_t from,
                               std::int64_t to) const {
    return wide_ ? find_typed<std::int64_t>(row, ids, from, to) : find_typed<std::int32_t>(row, ids, from, to);
}

void TokenMatrix::fill(std::int64_t row, std::int64_t begin, std::int64_t end, std::int64_t value) const {
    if (wide_) {
        fill_typed<std::int64_t>(row, begin, end, value);
    } else {
        fill_typed<std::int32_t>(row, begin, end, value);
    }
}

}  // namespace feed
