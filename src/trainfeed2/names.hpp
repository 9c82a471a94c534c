// Names used only by trainfeed2.
#pragma once

#include "pyapi/names.hpp"

namespace trainfeed2 {

using pyapi::Name;

// Module-namespace names.
const Name s_text_only_encoder{"text_only_encoder"};
const Name s_multimodal_encoder{"multimodal_encoder"};
const Name s_process_vision_info{"process_vision_info"};

// Dataset and record.
const Name s_chat_template{"chat_template"};
const Name s_get_messages{"get_messages"};

// Collator.
const Name s_detect_response_template_start_idx{"detect_response_template_start_idx"};
const Name s_masked_fill{"masked_fill"};
const Name s_scalar_tensor{"scalar_tensor"};

}  // namespace trainfeed2
