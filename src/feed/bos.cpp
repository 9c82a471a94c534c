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
    const Py_ssize_t matched = PyUnicode_Tailmatch(text.ptr, prefix.ptr, 0, PY_SSIZE_T_MAX, -1);
    if (matched < 0) raise();
    return matched == 1;
}

// Whether the tokenizer adds its bos id in front of a text and tokenizes `head` after a bos as it does at
// the start of a text: then dropping a rendered bos changes nothing but the doubling. One call on
// `head + bos + head` tells both: its ids are [bos] + X + [bos] + X exactly when both hold, X being `head`'s
// ids at the start (what the prompt without its bos gives) and after the bos (what the rendering gives).
bool adds_own_bos(Handle tokenizer, Handle bos, Handle head) {
    Ref bos_id = getattr(tokenizer, s_bos_token_id);
    if (is_none(bos_id)) return false;
    Ref ids = Ref::steal(PySequence_List(getitem(call(tokenizer, add(add(head, bos), head)), s_input_ids).get()));
    const Py_ssize_t size = len(ids);
    if (size < 2 || size % 2 != 0) return false;
    Ref half = integer(size / 2);
    if (!equal(getitem(ids, integer(0)), bos_id) || !equal(getitem(ids, half), bos_id)) return false;
    return equal(getitem(ids, slice(integer(1), half)), getitem(ids, slice(integer(size / 2 + 1), Py_None)));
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
