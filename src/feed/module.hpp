// What both training-data modules do as they load: the imports they make
// first, and the two classes they define, with their names, bases and shared
// methods.
#pragma once

#include <functional>
#include <initializer_list>

#include "pyapi/module.hpp"

namespace feed {

// Binds, in this order: Dataset, ModelChatInput, DataCollatorForCompletionOnlyLM
// (TRL's, or ours where TRL has none), load_from_disk, detect_response_template,
// os, json, load_code_from_string, torch, rich's print, Qwen2_5_VLProcessor and
// warnings.
void import_dependencies(const pyapi::Module& module);

using Methods = std::initializer_list<std::reference_wrapper<const pyapi::FunctionSpec>>;

// Creates and binds `class OrvaneDataCollator(DataCollatorForCompletionOnlyLM)`
// with `methods`, in order.
void define_collator_class(const pyapi::Module& module, Methods methods);

// Creates and binds `class OrvaneDataset(Dataset)` with the shared `__init__`
// and `__len__`, then `methods`, in order.
void define_dataset_class(const pyapi::Module& module, Methods methods);

}  // namespace feed
