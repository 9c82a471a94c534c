/*
 * Turns what a dataset item, a collated batch or one row's tokens get wrong into a message, and
 * returns an empty Ref when nothing is wrong. The functions test in order of dependence: type
 * before keys, keys before shapes, shapes before contents, so that a later step can index without
 * checking again, and the first failure ends the function. answer_span also fills a position range
 * through its last argument, which is to be read only when the returned Ref is empty.
 */
#include "feedprobe/batch.hpp"

#include "feedprobe/names.hpp"

namespace feedprobe {

using namespace pyapi;

namespace {

const Name s_Mapping{"Mapping"};
const Name s_shape{"shape"};

const char* type_name(Handle object) { return Py_TYPE(object.ptr)->tp_name; }

// `haystack.find(needle, start)` or, with `direction` -1, `haystack.rfind(needle)`.
Py_ssize_t find(Handle haystack, Handle needle, Py_ssize_t start, int direction) {
    const Py_ssize_t found = PyUnicode_Find(haystack.ptr, needle.ptr, start, PY_SSIZE_T_MAX, direction);
    // -2 is the error result, with a Python exception set; -1 means not found and goes to the
    // caller.
    if (found == -2) raise();
    return found;
}

Py_ssize_t index_of(Handle value) {
    const Py_ssize_t index = PyNumber_AsSsize_t(value.ptr, PyExc_OverflowError);
    // -1 can also be a real value, so only a pending exception marks failure.
    if (index == -1 && PyErr_Occurred()) raise();
    return index;
}

Ref part(Handle sequence, Py_ssize_t start, Py_ssize_t stop) {
    return Ref::steal(PySequence_GetSlice(sequence.ptr, start, stop));
}

// Why a row lacks the image token the processor names by id (each sample has an image).
Ref image_token_problem(Handle batch, Handle processor) {
    Ref token = getattr_optional(processor, s_image_token_id);
    // A processor without the attribute, or with anything but an exact int, leaves nothing to look
    // for, so no problem is reported.
    if (!token || !PyLong_CheckExact(token.get())) return {};
    Py_ssize_t row = 0;
    Ref found;
    for_each(call_method(getitem(batch, s_input_ids), s_tolist), [&](Handle ids) {
        if (!contains(ids, token)) found = problem("row %zd has no image token (id %R)", row, token.get());
        ++row;
        return found ? Flow::stop : Flow::next;
    });
    return found;
}

}  // namespace

Ref prompt_problem(const Args& args, Handle item) {
    if (!isinstance(item, args.lookup(s_Mapping))) return problem("is a %s, not a mapping", type_name(item));
    if (!contains(item, s_prompt)) return problem("has no \"prompt\"");
    Ref prompt = getitem(item, s_prompt);
    if (!PyUnicode_Check(prompt.get())) return problem("has a prompt of type %s, not str", type_name(prompt));
    return {};
}

Ref item_problem(const Args& args, Handle item, Py_ssize_t index, std::span<const Turn> conversation) {
    if (Ref found = prompt_problem(args, item)) return found;
    Ref prompt = getitem(item, s_prompt);
    Py_ssize_t at = 0;
    for (const Turn& turn : conversation) {
        Ref content = text(turn.content);
        const Py_ssize_t found = find(prompt, content, at, 1);
        if (found < 0)
            return problem("renders without the %s text %R after what comes before it", turn.role, content.get());
        // The next search starts past this match, so turns must appear in order without overlap: a
        // 5-character text found at 10 moves `at` to 15.
        at = found + PyUnicode_GetLength(content.get());
    }
    // A missing idx is read as None, which equals no index, so the same line reports it.
    Ref idx = contains(item, s_idx) ? getitem(item, s_idx) : none();
    if (!equal(idx, integer(index))) return problem("has idx %R, not %zd", idx.get(), index);
    return {};
}

Ref batch_problem(const Args& args, Handle batch, Py_ssize_t rows, Handle processor) {
    const bool images = !is_none(processor);
    if (!isinstance(batch, args.lookup(s_Mapping))) {
        return problem("the collator returned a %s, not a mapping", type_name(batch));
    }
    Ref wanted = list_of({s_input_ids, s_attention_mask, s_labels});
    if (images) append(wanted, s_pixel_values);
    Ref missing = new_list();
    for_each(wanted, [&](Handle key) {
        if (!contains(batch, key)) append(missing, key);
    });
    if (len(missing) > 0) return problem("the batch lacks %R", missing.get());
    Ref tensor_type = getattr(args.lookup(s_torch), s_Tensor);
    Ref found;
    for_each(wanted, [&](Handle key) {
        Ref value = getitem(batch, key);
        if (isinstance(value, tensor_type)) return Flow::next;
        found = problem("batch[%R] is a %s, not a tensor", key.ptr, type_name(value));
        return Flow::stop;
    });
    if (found) return found;
    Ref shape = getattr(getitem(batch, s_input_ids), s_shape);
    if (len(shape) != 2 || !equal(getitem(shape, integer(0)), integer(rows))) {
        return problem("input_ids has shape %R, not (%zd, length)", shape.get(), rows);
    }
    for (const Name* key : {&s_attention_mask, &s_labels}) {
        Ref other = getattr(getitem(batch, *key), s_shape);
        if (!equal(other, shape))
            return problem("%s has shape %R, input_ids %R", key->text(), other.get(), shape.get());
    }
    if (!images) return {};
    if (!truthy(call_method(getitem(batch, s_pixel_values), s_numel))) return problem("pixel_values is empty");
    return image_token_problem(batch, processor);
}

// With 10 prompt tokens of which 6 and 7 cover the answer, first is 6 and last is 8. If the last
// column the mask keeps is 12, end is 13, start is 13 - (10 - 6) = 9 and answer_end is 9 + (8 - 6)
// = 11, so columns 9 to 12 must equal prompt tokens 6 to 9.
Ref answer_span(Handle tokenizer, Handle prompt, const char* answer, Handle ids, Handle mask, AnswerSpan& span) {
    Ref answer_text = text(answer);
    // The last occurrence is taken, since an earlier turn may hold the same text.
    const Py_ssize_t at = find(prompt, answer_text, 0, -1);
    if (at < 0) return problem("has a prompt without its answer %R", answer_text.get());
    const Py_ssize_t answer_stop = at + PyUnicode_GetLength(answer_text.get());
    Ref encoded = call(tokenizer, prompt, kw(s_return_offsets_mapping, Py_True));
    Ref prompt_ids = getitem(encoded, s_input_ids);
    Py_ssize_t first = -1, last = -1, position = 0;
    for_each(getitem(encoded, s_offset_mapping), [&](Handle offsets) {
        const Py_ssize_t start = index_of(getitem(offsets, integer(0))), stop = index_of(getitem(offsets, integer(1)));
        // Any overlap counts: for an answer at [20, 25) the token (18, 21) is in and (25, 26) is
        // out. Empty spans such as (0, 0), which tokenizers give special tokens, are skipped but
        // still counted in `position`.
        if (stop > start && start < answer_stop && stop > at) {
            if (first < 0) first = position;
            last = position + 1;
        }
        ++position;
    });
    if (first < 0) return problem("has no prompt token that covers its answer");
    Py_ssize_t end = -1;
    position = 0;
    for_each(mask, [&](Handle kept) {
        if (truthy(kept)) end = position + 1;
        ++position;
    });
    if (end < 0) return problem("has no token its attention mask keeps");
    const Py_ssize_t prompt_length = len(prompt_ids);
    span.start = end - (prompt_length - first);
    // A negative start is refused first, because a slice would count it from the row's end.
    if (span.start < 0 || !equal(part(ids, span.start, end), part(prompt_ids, first, prompt_length))) {
        return problem("does not end with the tokens of its prompt from the answer on");
    }
    span.answer_end = span.start + (last - first);
    span.end = end;
    return {};
}

}  // namespace feedprobe
