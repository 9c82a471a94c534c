// Names used only by trainfeed.
#pragma once

#include "pyapi/names.hpp"

namespace trainfeed {

using pyapi::Name;

inline const Name s_default_encoder{"default_encoder"};
inline const Name s_default_image_encoder{"default_image_encoder"};
inline const Name s_qwen_vl_encoder{"qwen_vl_encoder"};
inline const Name s_get_encoder{"get_encoder"};
inline const Name s_detect_processor_type{"detect_processor_type"};
inline const Name s_Qwen2_5_VLProcessor{"Qwen2_5_VLProcessor"};
inline const Name s_qwen2_5_vl{"qwen2_5_vl"};
inline const Name s_default{"default"};
inline const Name s_processor_type{"processor_type"};
inline const Name s_add_image_placeholder{"add_image_placeholder"};
inline const Name s_format_messages_for_template{"format_messages_for_template"};

// Messages and images of the dataset.
inline const Name s_role{"role"};
inline const Name s_content{"content"};
inline const Name s_value{"value"};
inline const Name s_user{"user"};
inline const Name s_image{"image"};
inline const Name s_BytesIO{"BytesIO"};
inline const Name s_save{"save"};
inline const Name s_format{"format"};
inline const Name s_PNG{"PNG"};
inline const Name s_getvalue{"getvalue"};
inline const Name s_b64encode{"b64encode"};
inline const Name s_data_uri_prefix{"data:image/png;base64,"};
inline const Name s_no_user_message{"[yellow]Warning: No user message found in the sample[/yellow]"};

}  // namespace trainfeed
