// Labels that train each assistant turn of a chat and nothing else.
//
// A turn is found in a row's token ids by the markers the chat template writes
// around an assistant message: its opening, then the content, then the
// closing (the end-of-turn token(s)). Trained are the content and the closing;
// everything else gets the ignore index: system and user turns, the openings,
// image tokens, what the template writes between turns, padding. The turns
// found are checked against the openings in the row's prompt text. Two paths
// with identical labels, as in feed/masking.hpp: a contiguous CPU int64/int32
// batch is searched and written in its memory; any other is read with
// `tolist()` and written by tensor operations. Both share the rules.
#pragma once

#include <cstdint>
#include <vector>

#include "pyapi/ops.hpp"

namespace feed {

// What a batch is masked by.
struct TurnRules {
    std::vector<std::int64_t> opening;   // the ids that open an assistant turn, as the template writes them in a chat
    std::vector<std::int64_t> closing;   // the ids that end it
    std::vector<std::int64_t> expected;  // per row: how many assistant openings its prompt holds
    bool last_turn_only = false;
    std::int64_t max_length = 0;  // a row this long (its real tokens) may have lost turns to truncation
    std::int64_t ignore_index = -100;
};

// How many times `opening` occurs in each prompt of the list `prompts` (str
// each), without overlaps, as `prompt.count(opening)` counts.
std::vector<std::int64_t> count_openings(pyapi::Handle prompts, pyapi::Handle opening);

// Rewrites `batch["labels"]` from `batch["input_ids"]` by `rules`, reading
// `batch["attention_mask"]` when the batch holds one (its zeros are padding,
// never searched or trained). Returns the rows whose turns were not found:
// fewer than the prompt holds (unless the row was cut by truncation), more,
// or none at all; they are masked whole, and the caller warns for them.
std::vector<std::int64_t> mask_turns(pyapi::Handle torch, pyapi::Handle batch, const TurnRules& rules);

}  // namespace feed
