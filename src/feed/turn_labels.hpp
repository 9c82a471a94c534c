// The collate step's turn maskings: the rows' turns located by the options'
// markers (`turn_rows`, python/orvane_sdk/fast/train/turns/_locate.py), the labels written
// by the turn engine (feed/turn_masking.hpp), and the collators' warning for a
// row whose turns are not found.
#pragma once

#include "feed/collate_options.hpp"
#include "feed/masking.hpp"

namespace feed {

// Rewrites `batch["labels"]` to train the assistant turns `options` asks for
// (every turn, or the last), located in each prompt (`prompts`, the items'
// prompt texts) from the items' conversations (`messages`, a list per row, or
// empty when the module's items carry none); a row that holds no assistant
// turn is masked whole, with the collators' warning showing its ids decoded.
void mask_turn_labels(const MaskingPolicy& policy, pyapi::Handle batch, pyapi::Handle prompts, pyapi::Handle messages,
                      const CollateOptions& options);

}  // namespace feed
