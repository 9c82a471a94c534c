/*
 * Reads a collator's options object into a plain struct, so that later steps compare enums instead
 * of Python values. Python code turns the choices into three integer codes, which are
 * range-checked and cast, and then the objects that those choices call for are fetched.
 */
#include "feed/collate_options.hpp"

#include "feed/names.hpp"
#include "feed/python_calls.hpp"

namespace feed {

using namespace pyapi;

namespace {

// Element `i` of the choice codes as an enum of `count` values (the codes come from Python).
template <class Enum>
Enum code(Handle codes, Py_ssize_t i, long count) {
    Ref value = getitem(codes, integer(i));
    const long long chosen = as_int64(value);
    // Checked before the cast, which would accept a number with no enumerator: a count of 3 admits
    // 0 to 2.
    if (chosen < 0 || chosen >= count)
        raise(PyExc_ValueError, "collate_options: choice code %lld out of range", chosen);
    return static_cast<Enum>(chosen);
}

}  // namespace

CollateOptions CollateOptions::of(Handle collator) {
    CollateOptions options;
    Ref given = getattr_optional(collator, s_collate_options);
    if (!given) return options;
    Ref codes = call(python_calls::choice_codes(), given);
    // The positions follow the order of the codes, and each count must equal the number of
    // enumerators in its enum.
    options.masking = code<Masking>(codes, 0, 3);
    options.tokens = code<Tokens>(codes, 1, 3);
    options.layout = code<Layout>(codes, 2, 2);
    if (options.by_turns()) {
        options.markers = getattr(given, s_markers);
        if (is_none(options.markers)) raise(PyExc_ValueError, "collate_options: a turn masking needs the turn markers");
    }
    if (options.layout == Layout::padding_free) options.pictures = getattr(given, s_pictures);
    if (options.tokens == Tokens::cache) {
        options.cache = getattr(given, s_token_cache);
        if (is_none(options.cache)) raise(PyExc_ValueError, "collate_options: the cache token source needs a cache");
    }
    return options;
}

}  // namespace feed
