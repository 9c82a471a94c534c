// The Python the compiled modules call, all of it: the table `CALLS` of
// python/orvane_sdk/fast/train/_compiled_calls.py, imported by the load that
// needs the collators' base or else at the first call, and kept for the process
// (the modules load into one interpreter only). Each entry is read from the
// table when it is called, and called as a plain function; nothing else in C++
// imports from the package.
#pragma once

#include "pyapi/ops.hpp"

namespace feed::python_calls {

// The collators' base where the installed TRL has no completion-only collator.
pyapi::Ref collator_base();
// `fast_batch(tokenizer, prompts, cache, pad_id, max_length)`: the tokenizer call's batch from the fast
// path (or the token cache), or None when that is not certain to be the same.
pyapi::Ref fast_batch();
// `padded_call(tokenizer, prompts, max_length, pad_id)`: the call's rows padded with `pad_id`.
pyapi::Ref padded_call();
// `choice_codes(options)`: the positions of `options.masking`, `.tokens` and `.layout` among their
// choices, the order of CollateOptions' enums; ValueError for any other value.
pyapi::Ref choice_codes();
// `check_padding_free(collator)`: ValueError for a collator the layout without padding cannot take.
pyapi::Ref check_padding_free();
// `turn_rows(markers, collator, batch, prompts, messages)`: per row, the reference ids (None: the batch
// row itself) and its assistant turns as (opening, content, end, answered) token indices.
pyapi::Ref turn_rows();
// `pads_real_tokens(tokenizer)`: whether real tokens hold the id the batches are padded with (no pad
// token, or a pad token that is the eos token or the chat template's turn end).
pyapi::Ref pads_real_tokens();
// `picture_cut_note(processor, prompts, images, max_length)`: the note naming the rows whose pictures
// truncation at `max_length` would cut into, counted by the processor's own rules before any picture is
// processed; None when it cuts none (or the processor's family is not counted).
pyapi::Ref picture_cut_note();
// `refuse_picture_cut(note)`: raises the ValueError for a call that cut a picture without failing.
pyapi::Ref refuse_picture_cut();
// `rendering_flag()`: the ContextVar that marks a chat render as the datasets' own (_own_renders.py).
pyapi::Ref rendering_flag();

}  // namespace feed::python_calls
