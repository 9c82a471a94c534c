// Names used by the code trainfeed and trainfeed2 share.
#pragma once

#include "pyapi/names.hpp"

namespace feed {

using pyapi::Name;

// Keys and attributes.
inline const Name s_prompt{"prompt"};
inline const Name s_images{"images"};
inline const Name s_input_ids{"input_ids"};
inline const Name s_labels{"labels"};
inline const Name s_idx{"idx"};
inline const Name s_eval_mode{"eval_mode"};
inline const Name s_messages{"messages"};
inline const Name s_optimize{"optimize"};
inline const Name s_model_max_length{"model_max_length"};
inline const Name s_pixel_values{"pixel_values"};
inline const Name s_image_sizes{"image_sizes"};
inline const Name s_shape{"shape"};
inline const Name s_squeeze{"squeeze"};

// Keyword names of the tokenizer and processor calls.
inline const Name s_return_tensors{"return_tensors"};
inline const Name s_max_length{"max_length"};
inline const Name s_truncation{"truncation"};
inline const Name s_padding{"padding"};
inline const Name s_text{"text"};
inline const Name s_pt{"pt"};

// Dataset attributes.
inline const Name s_data{"data"};
inline const Name s_num_samples{"num_samples"};
inline const Name s_tokenizer{"tokenizer"};
inline const Name s_processor{"processor"};
inline const Name s_preprocessor{"preprocessor"};
inline const Name s_print_eos_warning{"print_eos_warning"};
inline const Name s_response_template{"response_template"};

// Module-namespace names.
inline const Name s_os{"os"};
inline const Name s_path{"path"};
inline const Name s_join{"join"};
inline const Name s_open{"open"};
inline const Name s_json{"json"};
inline const Name s_load{"load"};
inline const Name s_read{"read"};
inline const Name s_load_code_from_string{"load_code_from_string"};
inline const Name s_load_from_disk{"load_from_disk"};
inline const Name s_detect_response_template{"detect_response_template"};
inline const Name s_Dataset{"Dataset"};
inline const Name s_DataCollatorForCompletionOnlyLM{"DataCollatorForCompletionOnlyLM"};
inline const Name s_OrvaneDataset{"OrvaneDataset"};
inline const Name s_OrvaneDataCollator{"OrvaneDataCollator"};
inline const Name s_is_test{"is_test"};
inline const Name s_max_eval_samples{"max_eval_samples"};
inline const Name s_fn_name{"fn_name"};
inline const Name s_train{"train"};
inline const Name s_test{"test"};

// The recipe's files.
inline const Name s_r{"r"};
inline const Name s_code_py{"code.py"};
inline const Name s_meta_json{"meta.json"};

// Collator attributes and tensor operations.
inline const Name s_response_token_ids{"response_token_ids"};
inline const Name s_ignore_index{"ignore_index"};
inline const Name s_encode{"encode"};
inline const Name s_decode{"decode"};
inline const Name s_add_special_tokens{"add_special_tokens"};
inline const Name s_keys{"keys"};
inline const Name s_clone{"clone"};
inline const Name s_torch{"torch"};
inline const Name s_Tensor{"Tensor"};
inline const Name s_tensor{"tensor"};
inline const Name s_equal{"equal"};
inline const Name s_nonzero{"nonzero"};
inline const Name s_as_tuple{"as_tuple"};
inline const Name s_device{"device"};
inline const Name s_type{"type"};
inline const Name s_cpu{"cpu"};
inline const Name s_is_cpu{"is_cpu"};
inline const Name s_dtype{"dtype"};
inline const Name s_int64{"int64"};
inline const Name s_int32{"int32"};
inline const Name s_data_ptr{"data_ptr"};
inline const Name s_dim{"dim"};
inline const Name s_is_contiguous{"is_contiguous"};
inline const Name s__C{"_C"};
inline const Name s__is_torch_function_mode_enabled{"_is_torch_function_mode_enabled"};
inline const Name s_warnings{"warnings"};
inline const Name s_warn{"warn"};
inline const Name s_UserWarning{"UserWarning"};
inline const Name s_eos_token{"eos_token"};
inline const Name s_strip{"strip"};
inline const Name s_endswith{"endswith"};
inline const Name s_apply_chat_template{"apply_chat_template"};
inline const Name s_tokenize{"tokenize"};
inline const Name s_add_generation_prompt{"add_generation_prompt"};
inline const Name s_enable_thinking{"enable_thinking"};
inline const Name s_print{"print"};
inline const Name s_init{"__init__"};

}  // namespace feed
