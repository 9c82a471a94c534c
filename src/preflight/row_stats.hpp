// Per-row statistics of a collated batch, read from the memory of its token
// ids, labels and attention mask (the views of feed/template_search.hpp): what
// the pre-flight check of a training set reports for every row.
#pragma once

#include "pyapi/function.hpp"

namespace preflight {

// `row_stats(input_ids, labels, attention_mask=None, response_token_ids=None,
// user_token_ids=None, ignore_index=-100, eos_token_id=None, image_token_id=None)`:
// a list with one tuple per row, (tokens, trained, template_end, eos_masked,
// padding_trained, user_trained, image_tokens). Tokens are the positions the
// attention mask keeps; trained counts those of them the labels keep; padding
// that the labels keep is counted apart, in padding_trained. The template is
// searched in the ids; eos_masked and user_trained look only after its end.
extern const pyapi::FunctionSpec row_stats;

}  // namespace preflight
