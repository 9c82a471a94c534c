// Names used only by trainfeed2.
#pragma once

#include "pyapi/names.hpp"

namespace trainfeed2 {

using pyapi::Name;

// Module-namespace names.
inline const Name s_text_only_encoder{"text_only_encoder"};
inline const Name s_multimodal_encoder{"multimodal_encoder"};
inline const Name s_process_vision_info{"process_vision_info"};

// Dataset and record.
inline const Name s_chat_template{"chat_template"};
inline const Name s_get_messages{"get_messages"};

// Collator.
inline const Name s_detect_response_template_start_idx{"detect_response_template_start_idx"};
inline const Name s_pad_token_id{"pad_token_id"};
inline const Name s_masked_fill{"masked_fill"};
inline const Name s_scalar_tensor{"scalar_tensor"};

}  // namespace trainfeed2
