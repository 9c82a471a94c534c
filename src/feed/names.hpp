// Names used by the code both training-data modules share.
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
inline const Name s_OrvaneDataset{"OrvaneDataset"};
inline const Name s_OrvaneDataCollator{"OrvaneDataCollator"};
inline const Name s_is_test{"is_test"};
inline const Name s_max_eval_samples{"max_eval_samples"};
inline const Name s_fn_name{"fn_name"};
inline const Name s_train{"train"};
inline const Name s_test{"test"};

}  // namespace feed
