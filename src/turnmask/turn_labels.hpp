// The functions of `turnmask`, the compiled half of the assistant-only
// masking mode (python/orvane_sdk/fast/train/turns.py).
#pragma once

#include "pyapi/function.hpp"

namespace turnmask {

// `mask_turns(batch, prompts, opening, opening_ids, closing_ids,
// last_turn_only=False, max_length=None, ignore_index=-100)`: rewrites
// `batch["labels"]` so that only the assistant turns are trained, each row's
// turns checked against the openings (the text `opening`) in its prompt
// (feed/turn_masking.hpp); returns the rows whose turns were not found,
// masked whole.
extern const pyapi::FunctionSpec mask_turns;

// `warn_missing_template(response_template, decoded_row)`: the collators'
// warning for a row without the response template.
extern const pyapi::FunctionSpec warn_missing_template;

}  // namespace turnmask
