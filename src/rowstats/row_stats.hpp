// Per-row statistics of a collated batch, read from the memory of its token
// ids, labels and attention mask (the views of feed/token_matrix.hpp): what
// the pre-flight check of a training set reports for every row.
#pragma once

#include "pyapi/function.hpp"

namespace rowstats {

// `row_stats(input_ids, labels, response_token_ids, attention_mask=None,
// user_token_ids=None, ignore_index=-100, eos_token_id=None, image_token_id=None,
// turn_end_token_id=None, bos_token_id=None)`: a list with one tuple per row,
// (tokens, trained, template_end, eos_masked, padding_trained, user_trained,
// image_tokens, turn_ends, turn_ends_trained, doubled_bos). Tokens are the positions the
// attention mask keeps; trained counts those of them the labels keep; padding
// that the labels keep is counted apart, in padding_trained. The template is
// searched in the ids; eos_masked, user_trained and the turn ends (real positions
// holding the token that ends a turn, and those of them trained) look only after
// its end. doubled_bos is 1 when the first two real positions both hold bos_token_id.
// Arguments of the wrong kind raise TypeError, tensors of different shapes
// ValueError.
extern const pyapi::FunctionSpec row_stats;

}  // namespace rowstats
