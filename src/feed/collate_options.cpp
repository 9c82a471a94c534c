#include "feed/collate_options.hpp"

#include <array>
#include <cstddef>
#include <string_view>

#include "feed/names.hpp"

namespace feed {

using namespace pyapi;

namespace {

// The index of `options.<name>` among `choices`; ValueError for anything else.
template <std::size_t N>
std::size_t choice(Handle options, const Name& name, const std::array<std::string_view, N>& choices) {
    Ref value = getattr(options, name);
    if (PyUnicode_Check(value.get())) {
        Py_ssize_t size = 0;
        const char* chosen = PyUnicode_AsUTF8AndSize(value.get(), &size);
        if (chosen == nullptr) raise();
        for (std::size_t i = 0; i < N; ++i) {
            if (choices[i] == std::string_view(chosen, static_cast<std::size_t>(size))) return i;
        }
    }
    PyErr_Format(PyExc_ValueError, "collate_options.%U is not one of the choices: %R", name.get(), value.get());
    raise();
}

constexpr std::array<std::string_view, 3> maskings{"first", "turns", "last_turn"};
constexpr std::array<std::string_view, 3> token_sources{"call", "fast", "cache"};
constexpr std::array<std::string_view, 2> layouts{"padded", "padding_free"};

}  // namespace

CollateOptions CollateOptions::of(Handle collator) {
    CollateOptions options;
    Ref given = getattr_optional(collator, s_collate_options);
    if (!given) return options;
    options.masking = static_cast<Masking>(choice(given, s_masking, maskings));
    options.tokens = static_cast<Tokens>(choice(given, s_tokens, token_sources));
    options.layout = static_cast<Layout>(choice(given, s_layout, layouts));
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
