/*
 * Binds in the given module the names that the shared bodies look up there when called, such as
 * `os`, `json`, `load_from_disk` and `load_code_from_string` in dataset loading, so it must run
 * before any of those bodies is called.
 */
#include "feed/dependencies.hpp"

namespace feed {

void import_dependencies(const pyapi::Module& module) {
    module.import_from("torch.utils.data", "Dataset");
    module.import_from("orvane_sdk.dto.model", "ModelChatInput");
    module.import_from("trl", "DataCollatorForCompletionOnlyLM");
    module.import_from("datasets", "load_from_disk");
    module.import_from("orvane_sdk.utils.model", "detect_response_template");
    module.import("os", "os");
    module.import("json", "json");
    module.import_from("orvane_sdk.fast.inspect", "load_code_from_string");
    module.import("torch", "torch");
    module.import_from("rich", "print");
    module.import_from("transformers", "Qwen2_5_VLProcessor");
    module.import("warnings", "warnings");
}

}  // namespace feed
