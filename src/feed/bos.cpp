#include "feed/bos.hpp"

#include <optional>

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

Ref after(Handle text, Handle prefix) {
    return Ref::steal(PyUnicode_Substring(text.ptr, PyUnicode_GET_LENGTH(prefix.ptr), PY_SSIZE_T_MAX));
}

// `body()`, or nothing when it raises an Exception: a probe that cannot tell keeps the rendering as it is.
template <class Body>
std::optional<Ref> probed(Body&& body) {
    try {
        return body();
    } catch (const PythonError&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return std::nullopt;
    }
}

// Whether the call that encodes the prompts adds its bos id in front of a text: its ids for the bos text alone
// start with two bos ids. A processor's call reads its own defaults (many add no special tokens).
bool call_adds_bos(Handle dataset, Handle tokenizer, Handle bos, Handle bos_id) {
    Ref processor = getattr(dataset, s_processor);
    std::optional<Ref> ids;
    if (is_none(processor)) {
        ids = getitem(call(tokenizer, bos), s_input_ids);
    } else {
        ids = probed(
            [&] { return getitem(getitem(call(processor, kw(s_text, list_of({bos}))), s_input_ids), integer(0)); });
        if (!ids) return false;
    }
    Ref listed = Ref::steal(PySequence_List(ids->get()));
    return len(listed) >= 2 && equal(getitem(listed, integer(0)), bos_id) && equal(getitem(listed, integer(1)), bos_id);
}

// Whether the tokenizer tokenizes `head` after a bos as it does at the start of a text: then dropping a rendered
// bos changes nothing but the doubling. One call on `head + bos + head` without special tokens tells: its ids are
// X + [bos] + X exactly when it does, X being `head`'s ids at the start and after the bos.
bool reads_on_after_bos(Handle tokenizer, Handle bos, Handle bos_id, Handle head) {
    Ref text = add(add(head, bos), head);
    Ref ids = Ref::steal(
        PySequence_List(getitem(call(tokenizer, text, kw(s_add_special_tokens, Py_False)), s_input_ids).get()));
    const Py_ssize_t size = len(ids);
    if (size % 2 != 1) return false;
    Ref half = integer(size / 2);
    if (!equal(getitem(ids, half), bos_id)) return false;
    return equal(getitem(ids, slice(Py_None, half)), getitem(ids, slice(integer(size / 2 + 1), Py_None)));
}

// `value` without its leading `bos` text when it is a str that starts with it; nothing otherwise.
std::optional<Ref> cut(Handle value, Handle bos) {
    if (!PyUnicode_Check(value.ptr) || !starts_with(value, bos)) return std::nullopt;
    return after(value, bos);
}

// `item[key]` of a dict, or nothing when it has no such key.
std::optional<Ref> item_of(Handle item, const Name& key) {
    PyObject* value = nullptr;
    if (check(PyDict_GetItemRef(item.ptr, key.get(), &value)) == 0) return std::nullopt;
    return Ref::steal(value);
}

// A copy of `item` (a dict) whose `key` holds `value`.
Ref with_item(Handle item, const Name& key, Handle value) {
    Ref copy = Ref::steal(PyDict_Copy(item.ptr));
    setitem(copy, key, value);
    return copy;
}

// `items` with the `key` of each dict among them replaced by what `cut_value` makes of it, where it makes
// something; nothing when it makes nothing of any.
template <class Cut>
std::optional<Ref> cut_each(Handle items, const Name& key, Cut&& cut_value) {
    Ref result = new_list();
    bool changed = false;
    for_each(items, [&](Handle item) {
        std::optional<Ref> value;
        if (PyDict_Check(item.ptr)) {
            if (std::optional<Ref> old = item_of(item, key)) value = cut_value(*old);
        }
        changed |= value.has_value();
        append(result, value ? with_item(item, key, *value) : Ref::borrow(item.ptr));
    });
    if (!changed) return std::nullopt;
    return result;
}

// A message's content with its texts that start with the bos text cut off: a str, or the text parts of a list.
std::optional<Ref> cut_content(Handle content, Handle bos) {
    if (!PyList_Check(content.ptr)) return cut(content, bos);
    return cut_each(content, s_text, [&](Handle text) { return cut(text, bos); });
}

// Whether the template wrote the rendering's leading bos text: no message's text starts with it, or the
// conversation with those texts cut off still renders with it first. (A template that opens with the first
// message renders a message that starts with the bos text with it first.)
bool template_wrote_bos(Handle messages, Handle bos, const Render& render) {
    std::optional<Ref> others =
        cut_each(messages, s_content, [&](Handle content) { return cut_content(content, bos); });
    if (!others) return true;
    std::optional<Ref> rendered = probed([&] { return render(*others); });
    return rendered && PyUnicode_Check(rendered->get()) && starts_with(*rendered, bos);
}

}  // namespace

Ref with_one_bos(Handle dataset, Handle messages, const Render& render) {
    Ref prompt = render(messages);
    if (!PyUnicode_Check(prompt.get())) return prompt;
    Ref tokenizer = encoding_tokenizer(dataset);
    Ref bos = getattr_optional(tokenizer, s_bos_token);
    if (!bos || !PyUnicode_Check(bos.get()) || PyUnicode_GET_LENGTH(bos.get()) == 0 || !starts_with(prompt, bos)) {
        return prompt;
    }
    Ref bos_id = getattr(tokenizer, s_bos_token_id);
    if (is_none(bos_id)) return prompt;
    Ref rest = after(prompt, bos);
    Ref head = Ref::steal(PyUnicode_Substring(rest.get(), 0, probe_chars));
    // A template that writes the bos text twice keeps both: the finding of the pre-flight check says so.
    if (starts_with(head, bos) || !call_adds_bos(dataset, tokenizer, bos, bos_id) ||
        !reads_on_after_bos(tokenizer, bos, bos_id, head) || !template_wrote_bos(messages, bos, render)) {
        return prompt;
    }
    return rest;
}

}  // namespace feed
