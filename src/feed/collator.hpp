// The collator both modules share: construction, gathering the items' fields,
// and the shared end of `torch_call` (the labels copy, the masking, the sample
// indices in label column 0).
#pragma once

#include "feed/masking.hpp"
#include "pyapi/function.hpp"

namespace feed {

// The batch's fields and the first item's evaluation flag.
struct Fields {
    pyapi::Ref values;
    pyapi::Ref eval_mode;
    pyapi::Ref messages;  // the items' conversations, when the module's items carry them
};

// `values = {key: [item[key] for each item that has it] for key in examples[0].keys()}`
// (a key the first item lacks fails with KeyError); then `eval_mode` is
// `values["eval_mode"][0]`, and "eval_mode" and "idx" (which must be there) are
// removed from `values`.
Fields gather_fields(pyapi::Handle examples);

// `batch["labels"] = batch["input_ids"].clone()`; a contiguous CPU int64/int32
// tensor is copied in memory into a new tensor that clone() would give.
void copy_labels(const pyapi::Args& args, pyapi::Handle batch);

// The one collate step, the rest of `torch_call` after the encoder is chosen,
// with the options of `self` (feed/collate_options.hpp): `batch = encoder(
// self.tokenizer, self.processor, values)` from the options' token source, its
// labels copied, masked by `policy` (feed/masking.hpp) or by the assistant
// turns (feed/turn_labels.hpp), the sample indices written, and a training
// batch laid out without padding when asked (feed/padding_free.hpp).
pyapi::Ref collate_batch(const MaskingPolicy& policy, pyapi::Handle encoder, pyapi::Handle examples,
                         const Fields& fields);

// The collators' `__init__(self, tokenizer, response_template, processor=None)`
// and `torch_call(self, examples)`, each module with bodies of its own.
constexpr pyapi::Params collator_init_params{"self", "tokenizer", "response_template",
                                             pyapi::Param{"processor", pyapi::default_none}};
constexpr pyapi::Params torch_call_params{"self", "examples"};
pyapi::FunctionSpec collator_init_method(pyapi::Body body);
pyapi::FunctionSpec torch_call_method(pyapi::Body body);

// `super().__init__(tokenizer=..., response_template=...)`, then `tokenizer`
// and `processor` set on the instance.
void init_base_collator(const pyapi::Args& args);
// `self.response_token_ids = self.tokenizer.encode(self.response_template, add_special_tokens=False)`.
void encode_response_template(pyapi::Handle self);

// Removes "idx" from every item that has it; then, when there were indices and
// `eval_mode` is true, writes them into column 0 of `batch["labels"]`.
void write_index_column(const pyapi::Args& args, pyapi::Handle examples, pyapi::Handle batch, pyapi::Handle eval_mode);

}  // namespace feed
