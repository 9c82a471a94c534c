// The collate step's turn maskings: the rules read from the options and the
// collator, the labels written by the turn engine (feed/turn_masking.hpp), and
// the collators' warning for a row whose turns are not found.
#pragma once

#include "feed/collate_options.hpp"
#include "feed/masking.hpp"

namespace feed {

// Rewrites `batch["labels"]` to train the assistant turns `options` asks for
// (every turn, or the last), each row's turns checked against the openings in
// its prompt (`prompts`, the items' prompt texts); a row whose turns are not
// found is masked whole, with the collators' warning showing its ids decoded.
void mask_turn_labels(const MaskingPolicy& policy, pyapi::Handle batch, pyapi::Handle prompts,
                      const CollateOptions& options);

}  // namespace feed
