// The collator steps both modules share: gathering the items' fields and
// writing the sample indices into label column 0.
#pragma once

#include "pyapi/function.hpp"

namespace feed {

// `{key: [item[key] for each item that has it] for key in examples[0].keys()}`;
// a key the first item lacks fails with KeyError.
pyapi::Ref gather(pyapi::Handle examples);

// `super().__init__(tokenizer=..., response_template=...)`, then `tokenizer`
// and `processor` set on the instance.
void init_base_collator(const pyapi::Args& args);
// `self.response_token_ids = self.tokenizer.encode(self.response_template, add_special_tokens=False)`.
void encode_response_template(pyapi::Handle self);

// Removes "idx" from every item that has it; then, when there were indices and
// `eval_mode` is true, writes them into column 0 of `batch["labels"]`.
void write_index_column(const pyapi::Args& args, pyapi::Handle examples, pyapi::Handle batch, pyapi::Handle eval_mode);

}  // namespace feed
