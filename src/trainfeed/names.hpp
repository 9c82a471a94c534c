// Names used only by module A.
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

}  // namespace trainfeed
