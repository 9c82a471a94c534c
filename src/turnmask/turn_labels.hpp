// The functions of `turnmask`, the compiled half of the assistant-only
// masking mode (python/orvane_sdk/fast/train/turns.py).
#pragma once

#include "pyapi/function.hpp"

namespace turnmask {

// `mask_turns(batch, opening_ids, closing_ids, expected_turns, last_turn_only=False,
// max_length=None, ignore_index=-100)`: rewrites `batch["labels"]` so that only
// the assistant turns are trained (feed/turn_masking.hpp) and returns the rows
// whose turns were not found, masked whole.
extern const pyapi::FunctionSpec mask_turns;

// `warn_missing_template(response_template, decoded_row)`: the collators'
// warning for a row without the response template.
extern const pyapi::FunctionSpec warn_missing_template;

}  // namespace turnmask
