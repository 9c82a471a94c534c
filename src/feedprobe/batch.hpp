// What the checks read from items and batches. A problem is the text of a
// failed check's detail, an empty Ref when there is none: a malformed item or
// batch is a finding, never an exception.
#pragma once

#include <span>

#include "feedprobe/samples.hpp"
#include "pyapi/ops.hpp"

namespace feedprobe {

// A problem's text, formatted as PyUnicode_FromFormat does.
template <class... Values>
pyapi::Ref problem(const char* format, Values... values) {
    return pyapi::Ref::steal(PyUnicode_FromFormat(format, values...));
}

// Why `item` has no prompt to read: it must be a mapping whose "prompt" is a str.
pyapi::Ref prompt_problem(const pyapi::Args& args, pyapi::Handle item);

// Why `item` is not the training item of sample `index`: a mapping whose
// "prompt" is a str holding the text of every turn of `conversation` in order,
// and whose "idx" is `index`.
pyapi::Ref item_problem(const pyapi::Args& args, pyapi::Handle item, Py_ssize_t index,
                        std::span<const Turn> conversation);

// Why `batch` is not a collated batch of `rows` rows: a mapping with tensors
// "input_ids", "attention_mask" and "labels" of one shape (rows, length), and
// with a processor a non-empty "pixel_values" and, where the processor names
// its image token by id, that token in every row.
pyapi::Ref batch_problem(const pyapi::Args& args, pyapi::Handle batch, Py_ssize_t rows, pyapi::Handle processor);

// Batch positions of one row's assistant answer: its first token, the one
// after its last, and the one after the row's last real token (the answer's
// turn runs from `start` to `end`).
struct AnswerSpan {
    Py_ssize_t start = 0, answer_end = 0, end = 0;
};

// Finds the answer's tokens by position: the prompt tokenized with offsets
// gives the tokens that cover the answer's characters, and the row's real
// tokens (those its attention mask keeps) must end with the prompt's tokens
// from the answer on. Counting from the end holds where a processor expands
// image tokens, since the images come before the answer.
pyapi::Ref answer_span(pyapi::Handle tokenizer, pyapi::Handle prompt, const char* answer, pyapi::Handle ids,
                       pyapi::Handle mask, AnswerSpan& span);

}  // namespace feedprobe
