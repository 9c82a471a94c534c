// The imports both training-data modules make first when they load.
#pragma once

#include "pyapi/module.hpp"

namespace feed {

// Binds, in this order: Dataset, ModelChatInput, DataCollatorForCompletionOnlyLM,
// load_from_disk, detect_response_template, os, json, load_code_from_string,
// torch, rich's print, Qwen2_5_VLProcessor and warnings.
void import_dependencies(const pyapi::Module& module);

}  // namespace feed
