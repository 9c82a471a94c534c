#include "feed/bos.hpp"

#include "feed/names.hpp"

namespace feed {

using namespace pyapi;

namespace {

// How many characters after the rendered bos the probe tokenizes: enough for the first words, where the
// start of a text can tokenize otherwise than its middle (a prefix space).
constexpr Py_ssize_t probe_chars = 32;

// The tokenizer the encoders call on the dataset's prompts: its processor's own, with a processor.
Ref encoding_tokenizer(Handle dataset) {
    Ref processor = getattr(dataset, s_processor);
    if (truthy(processor)) {
        Ref own = getattr_optional(processor, s_tokenizer);
        if (own && !is_none(own)) return own;
    }
    return getattr(dataset, s_tokenizer);
}

bool starts_with(Handle text, Handle prefix) {
    return check(PyUnicode_Tailmatch(text.ptr, prefix.ptr, 0, PY_SSIZE_T_MAX, -1)) == 1;
}

// `list(tokenizer(text)["input_ids"])`.
Ref ids_of(Handle tokenizer, Handle text) {
    return Ref::steal(PySequence_List(getitem(call(tokenizer, text), s_input_ids).get()));
}

// Whether `tokenizer(head)` starts with the bos id the tokenizer adds, and `bos + head` encodes as that
// bos id followed by exactly those ids: dropping a rendered bos then changes nothing but the doubling.
bool adds_own_bos(Handle tokenizer, Handle bos, Handle head) {
    Ref bos_id = getattr(tokenizer, s_bos_token_id);
    if (is_none(bos_id)) return false;
    Ref alone = ids_of(tokenizer, head);
    Ref after = ids_of(tokenizer, add(bos, head));
    if (len(alone) == 0 || !equal(getitem(alone, integer(0)), bos_id)) return false;
    return equal(getitem(after, slice(integer(1), Py_None)), alone);
}

}  // namespace

Ref with_one_bos(Handle dataset, Ref prompt) {
    if (!PyUnicode_Check(prompt.get())) return prompt;
    Ref tokenizer = encoding_tokenizer(dataset);
    Ref bos = getattr_optional(tokenizer, s_bos_token);
    if (!bos || !PyUnicode_Check(bos.get()) || PyUnicode_GET_LENGTH(bos.get()) == 0 || !starts_with(prompt, bos)) {
        return prompt;
    }
    Ref rest = Ref::steal(PyUnicode_Substring(prompt.get(), PyUnicode_GET_LENGTH(bos.get()), PY_SSIZE_T_MAX));
    Ref head = Ref::steal(PyUnicode_Substring(rest.get(), 0, probe_chars));
    // A template that writes the bos text twice keeps both: the finding of the pre-flight check says so.
    if (starts_with(head, bos) || !adds_own_bos(tokenizer, bos, head)) return prompt;
    return rest;
}

}  // namespace feed
