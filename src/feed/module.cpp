/*
 * Runs while a training-data module loads: it fills the module's namespace with imports, then
 * builds the collator and dataset classes on bases looked up in that same namespace. The imports
 * must therefore come before either class definition. Each caller passes its own methods, so the
 * two modules share class names and bases while differing in behaviour.
 */
#include "feed/module.hpp"

#include "feed/dataset.hpp"
#include "feed/names.hpp"
#include "feed/python_calls.hpp"
#include "pyapi/classes.hpp"

namespace feed {

using namespace pyapi;

namespace {

const Name s_trl{"trl"};

// `from trl import DataCollatorForCompletionOnlyLM`. TRL 0.20 removed that class: with
// such a TRL the collators derive from ours, which keeps the same contract.
void import_collator_base(const Module& module) {
    Ref trl = import_for(s_trl, tuple(s_DataCollatorForCompletionOnlyLM));
    // Reading the class as an optional attribute turns its absence into an empty Ref, which
    // selects the fallback below instead of ending the load with an error.
    Ref base = getattr_optional(trl, s_DataCollatorForCompletionOnlyLM);
    if (!base) base = python_calls::collator_base();
    module.bind("DataCollatorForCompletionOnlyLM", base);
}

}  // namespace

void import_dependencies(const Module& module) {
    module.import_from("torch.utils.data", "Dataset");
    module.import_from("orvane_sdk.dto.model", "ModelChatInput");
    import_collator_base(module);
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

void define_collator_class(const Module& module, Methods methods) {
    ClassBuilder builder(module, "OrvaneDataCollator");
    // Whichever class import_collator_base bound under this name, TRL's or the fallback, becomes
    // the base, so nothing here depends on the TRL installed.
    builder.base(module.lookup(s_DataCollatorForCompletionOnlyLM));
    for (const FunctionSpec& method : methods) builder.method(method);
    builder.create();
}

void define_dataset_class(const Module& module, Methods methods) {
    ClassBuilder builder(module, "OrvaneDataset");
    builder.base(module.lookup(s_Dataset)).method(dataset_init).method(dataset_len);
    for (const FunctionSpec& method : methods) builder.method(method);
    builder.create();
}

}  // namespace feed
