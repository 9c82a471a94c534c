// Names used by the code trainfeed and trainfeed2 share.
#pragma once

#include "pyapi/names.hpp"

namespace feed {

using pyapi::Name;

// Keys and attributes.
const Name s_prompt{"prompt"};
// A const at namespace scope has internal linkage, so each source file including this header gets
// its own copy and the definitions do not clash at link time.
const Name s_images{"images"};
const Name s_input_ids{"input_ids"};
// Optional for turn masking: a batch without this key has every position taken as real. The layout
// without padding removes it once the padding is gone.
const Name s_attention_mask{"attention_mask"};
const Name s_labels{"labels"};
const Name s_idx{"idx"};
const Name s_eval_mode{"eval_mode"};
const Name s_messages{"messages"};
const Name s_optimize{"optimize"};
const Name s_model_max_length{"model_max_length"};
const Name s_pad_token_id{"pad_token_id"};
const Name s_eos_token_id{"eos_token_id"};
const Name s_pixel_values{"pixel_values"};
const Name s_image_sizes{"image_sizes"};
const Name s_shape{"shape"};
const Name s_squeeze{"squeeze"};

// Keyword names of the tokenizer and processor calls.
const Name s_return_tensors{"return_tensors"};
const Name s_max_length{"max_length"};
const Name s_truncation{"truncation"};
const Name s_padding{"padding"};
const Name s_text{"text"};
const Name s_content{"content"};
// The value passed for `return_tensors`, not a keyword itself; it asks for PyTorch tensors.
const Name s_pt{"pt"};

// Dataset attributes.
const Name s_data{"data"};
const Name s_num_samples{"num_samples"};
const Name s_tokenizer{"tokenizer"};
const Name s_processor{"processor"};
const Name s_bos_token{"bos_token"};
const Name s_bos_token_id{"bos_token_id"};
const Name s_preprocessor{"preprocessor"};
const Name s_print_eos_warning{"print_eos_warning"};
const Name s_response_template{"response_template"};

// Module-namespace names.
const Name s_os{"os"};
const Name s_path{"path"};
const Name s_join{"join"};
const Name s_open{"open"};
const Name s_json{"json"};
const Name s_load{"load"};
const Name s_read{"read"};
const Name s_load_code_from_string{"load_code_from_string"};
const Name s_load_from_disk{"load_from_disk"};
const Name s_detect_response_template{"detect_response_template"};
// The spelling must match the name import_dependencies binds, since define_dataset_class finds its
// base by this lookup.
const Name s_Dataset{"Dataset"};
const Name s_DataCollatorForCompletionOnlyLM{"DataCollatorForCompletionOnlyLM"};
const Name s_OrvaneDataset{"OrvaneDataset"};
const Name s_OrvaneDataCollator{"OrvaneDataCollator"};
const Name s_is_test{"is_test"};
const Name s_max_eval_samples{"max_eval_samples"};
const Name s_fn_name{"fn_name"};
const Name s_train{"train"};
const Name s_test{"test"};

// The recipe's files.
const Name s_r{"r"};
const Name s_code_py{"code.py"};
const Name s_meta_json{"meta.json"};

// Collator attributes and tensor operations.
const Name s_response_token_ids{"response_token_ids"};
// The memory pass writes this value straight into the labels, so it must fit their dtype: 2**40
// with int32 labels rules the memory view out, and turn masking falls back to tensor operations.
const Name s_ignore_index{"ignore_index"};
const Name s_encode{"encode"};
const Name s_pictures{"pictures"};
const Name s_update{"update"};
const Name s_token_cache{"token_cache"};
const Name s_collate_options{"collate_options"};
const Name s_markers{"markers"};
const Name s_token_type_ids{"token_type_ids"};
// Restarts at 0 for each sequence: two sequences of 3 and 2 tokens joined in one row give 0, 1, 2,
// 0, 1.
const Name s_position_ids{"position_ids"};
// Cumulative sequence boundaries, one more than there are sequences: lengths 3 and 2 give 0, 3, 5.
const Name s_cu_seq_lens_q{"cu_seq_lens_q"};
const Name s_cu_seq_lens_k{"cu_seq_lens_k"};
const Name s_max_length_q{"max_length_q"};
const Name s_max_length_k{"max_length_k"};
const Name s_seq_idx{"seq_idx"};
const Name s_use_cache{"use_cache"};
const Name s_decode{"decode"};
const Name s_add_special_tokens{"add_special_tokens"};
const Name s_keys{"keys"};
const Name s_clone{"clone"};
const Name s_empty_like{"empty_like"};
const Name s_torch{"torch"};
const Name s_Tensor{"Tensor"};
// Differs from the name above by case alone: `torch.tensor` is the function that builds a tensor
// from values, `torch.Tensor` the class that the memory views require exactly.
const Name s_tensor{"tensor"};
const Name s_empty{"empty"};
const Name s_equal{"equal"};
const Name s_nonzero{"nonzero"};
const Name s_as_tuple{"as_tuple"};
const Name s_device{"device"};
const Name s_type{"type"};
const Name s_cpu{"cpu"};
const Name s_is_cpu{"is_cpu"};
const Name s_dtype{"dtype"};
const Name s_int64{"int64"};
const Name s_int32{"int32"};
const Name s_data_ptr{"data_ptr"};
const Name s_dim{"dim"};
const Name s_tolist{"tolist"};
const Name s_is_contiguous{"is_contiguous"};
const Name s__C{"_C"};
// An active torch function mode can answer for a tensor's methods, `data_ptr` included, so memory
// views are taken only when none is active.
const Name s__is_torch_function_mode_enabled{"_is_torch_function_mode_enabled"};
const Name s_warnings{"warnings"};
const Name s_warn{"warn"};
const Name s_UserWarning{"UserWarning"};
// Compared with the stripped prompt, so trailing whitespace does not matter: a prompt ending in
// the token and a newline counts as ended.
const Name s_eos_token{"eos_token"};
const Name s_strip{"strip"};
const Name s_endswith{"endswith"};
const Name s_apply_chat_template{"apply_chat_template"};
// Passed as False so that the chat template returns text, not token ids.
const Name s_tokenize{"tokenize"};
const Name s_add_generation_prompt{"add_generation_prompt"};
const Name s_enable_thinking{"enable_thinking"};
const Name s_print{"print"};
const Name s_init{"__init__"};

}  // namespace feed
