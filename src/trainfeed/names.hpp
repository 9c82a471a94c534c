// Names used only by trainfeed.
#pragma once

#include "pyapi/names.hpp"

namespace trainfeed {

using pyapi::Name;

// The first five must equal the names under which the encoder functions are defined, because
// args.lookup finds them by this text.
const Name s_default_encoder{"default_encoder"};
const Name s_default_image_encoder{"default_image_encoder"};
const Name s_qwen_vl_encoder{"qwen_vl_encoder"};
const Name s_get_encoder{"get_encoder"};
const Name s_detect_processor_type{"detect_processor_type"};
const Name s_Qwen2_5_VLProcessor{"Qwen2_5_VLProcessor"};
// Both the value detect_processor_type returns and the one is_qwen_processor compares with, so the
// two stay in step.
const Name s_qwen2_5_vl{"qwen2_5_vl"};
const Name s_default{"default"};
const Name s_processor_type{"processor_type"};
const Name s_add_image_placeholder{"add_image_placeholder"};
const Name s_format_messages_for_template{"format_messages_for_template"};

// Messages and images of the dataset.
const Name s_role{"role"};
const Name s_content{"content"};
const Name s_value{"value"};
const Name s_user{"user"};
// Serves twice in an image entry: as the value of "type" and as the key of the data URI.
const Name s_image{"image"};
const Name s_BytesIO{"BytesIO"};
const Name s_save{"save"};
const Name s_format{"format"};
const Name s_PNG{"PNG"};
const Name s_getvalue{"getvalue"};
const Name s_b64encode{"b64encode"};
// Ends with the comma because the base64 text is appended straight after it.
const Name s_data_uri_prefix{"data:image/png;base64,"};
const Name s_no_user_message{"[yellow]Warning: No user message found in the sample[/yellow]"};

}  // namespace trainfeed
