// The layout without padding (python/orvane_sdk/fast/train/packing/__init__.py): a
// padded training batch turned into one row of its real tokens, with what
// the model needs to compute each sequence alone.
#pragma once

#include <cstdint>

#include "pyapi/ops.hpp"

namespace feed {

// Rewrites `batch` in place: "input_ids", "labels" (and "token_type_ids") become
// `[1, N]` rows of the N real tokens (attention_mask 1; every position without
// a mask), rows in order, each sequence's first label `ignore_index`; adds
// "position_ids" (restarting at 0 per sequence), "cu_seq_lens_q"/"cu_seq_lens_k"
// (int32, `[B+1]`), "max_length_q"/"max_length_k", "seq_idx" (int32, `[1, N]`)
// and "use_cache" False; removes "attention_mask".
void lay_out_without_padding(pyapi::Handle torch, pyapi::Handle batch, std::int64_t ignore_index);

}  // namespace feed
