// Labels that train each assistant turn of a chat and nothing else.
//
// Where the turns are is known as character positions in each row's prompt
// (python/orvane_sdk/fast/train/turns/_layout.py): where the template rendered
// an assistant message, found from the messages or from the prompt's turn
// boundaries, never from marker tokens a message can forge; the batch's
// encodings carry them to the row's tokens. A batch without encodings gets
// them in a reference tokenization of the prompt, aligned here with the row's
// own ids from the row's start and from its end (truncation on either side,
// the special tokens a tokenizer adds, image tokens a processor repeats). Trained are the tokens of each
// answered turn's content and closing; everything else gets the ignore index:
// system and user turns, the openings, empty answers, image tokens, what the
// template writes between turns, padding. Two paths with identical labels, as
// in feed/masking.hpp: a contiguous CPU int64/int32 batch is written in its
// memory; any other is read with `tolist()` and written by tensor operations.
#pragma once

#include <cstdint>
#include <vector>

#include "pyapi/ops.hpp"

namespace feed {

// An assistant turn of a row, by reference tokens: its opening's first, its
// content's first and one past its closing's last; and whether it has an
// answer (content other than whitespace).
struct Turn {
    std::int64_t opening, content, end;
    bool answered;
};

// One row's turns, in the tokens of the row itself (its columns) or of a
// reference tokenization of its prompt, whose ids are given.
struct RowTurns {
    bool own_row = true;
    std::vector<std::int64_t> ids;  // the reference tokens, when not the row's own
    std::vector<Turn> turns;        // in the order of the chat
};

// What a batch is masked by.
struct TurnRules {
    std::vector<RowTurns> rows;
    bool last_turn_only = false;
    std::int64_t ignore_index = -100;
};

// Rows of the list `located` (per row: the reference ids or None, then the
// turns as (opening, content, end, answered)), as turns/_locate.py gives them.
std::vector<RowTurns> read_rows(pyapi::Handle located);

// Rewrites `batch["labels"]` from `batch["input_ids"]` by `rules`, reading
// `batch["attention_mask"]` when the batch holds one (its zeros are padding,
// never aligned or trained). Returns the rows that hold no assistant turn in
// their tokens; they are masked whole, and the caller warns for them.
std::vector<std::int64_t> mask_turns(pyapi::Handle torch, pyapi::Handle batch, const TurnRules& rules);

}  // namespace feed
