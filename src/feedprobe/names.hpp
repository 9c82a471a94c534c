// Names feedprobe uses.
#pragma once

#include "pyapi/names.hpp"

namespace feedprobe {

using pyapi::Name;

// Module globals.
const Name s_dataset{"dataset"};
// The datasets library, one letter away from the SDK's own dataset module above.
const Name s_datasets{"datasets"};
const Name s_torch{"torch"};
const Name s_tempfile{"tempfile"};
const Name s_json{"json"};
const Name s_Path{"Path"};
// Serves two lookups: in the module namespace it finds PIL's Image, as an attribute of datasets it
// finds the image feature type.
const Name s_Image{"Image"};
const Name s_Message{"Message"};
const Name s_ModelChatInput{"ModelChatInput"};
const Name s_Role{"Role"};
const Name s_CheckResult{"CheckResult"};
const Name s_sample_rows{"sample_rows"};
// Also gives the function its Python name and is the fn_name value in meta.json. The recipe source
// spells the name out itself, so a rename has to reach that text as well.
const Name s_dummy_preprocessor{"dummy_preprocessor"};
const Name s_preprocessor_source{"preprocessor_source"};
const Name s_write_dataset{"write_dataset"};
const Name s_write_recipe{"write_recipe"};

// Rows, records and items.
const Name s_messages{"messages"};
// One spelling for three uses: the row's key, the dataset column and the keyword of
// ModelChatInput.
const Name s_images{"images"};
// Like content below, both a key of a message in a row and a keyword of Message.
const Name s_role{"role"};
const Name s_content{"content"};
const Name s_value{"value"};
const Name s_prompt{"prompt"};
const Name s_idx{"idx"};
const Name s_get{"get"};

// Batches.
const Name s_input_ids{"input_ids"};
const Name s_attention_mask{"attention_mask"};
const Name s_labels{"labels"};
const Name s_pixel_values{"pixel_values"};
const Name s_image_token_id{"image_token_id"};
const Name s_ignore_index{"ignore_index"};
const Name s_offset_mapping{"offset_mapping"};
const Name s_return_offsets_mapping{"return_offsets_mapping"};
const Name s_tolist{"tolist"};
const Name s_numel{"numel"};
const Name s_Tensor{"Tensor"};
const Name s_decode{"decode"};

// Loading and writing.
const Name s_load_dataset{"load_dataset"};
const Name s_processor{"processor"};
const Name s_eval_mode{"eval_mode"};
const Name s_Dataset{"Dataset"};
const Name s_DatasetDict{"DatasetDict"};
const Name s_Features{"Features"};
const Name s_List{"List"};
const Name s_Value{"Value"};
const Name s_from_list{"from_list"};
const Name s_features{"features"};
const Name s_save_to_disk{"save_to_disk"};
// Keys of the DatasetDict, and so the names of the saved splits.
const Name s_train{"train"};
const Name s_test{"test"};
const Name s_string{"string"};
const Name s_mkdir{"mkdir"};
const Name s_parents{"parents"};
const Name s_exist_ok{"exist_ok"};
const Name s_write_text{"write_text"};
const Name s_encoding{"encoding"};
// The value has a hyphen, which a C++ identifier cannot hold.
const Name s_utf8{"utf-8"};
const Name s_dumps{"dumps"};
// The only key written to the recipe's meta.json.
const Name s_fn_name{"fn_name"};
const Name s_TemporaryDirectory{"TemporaryDirectory"};
const Name s_new{"new"};
const Name s_RGB{"RGB"};

// Result attributes.
const Name s_name{"name"};
const Name s_passed{"passed"};
const Name s_detail{"detail"};

}  // namespace feedprobe
