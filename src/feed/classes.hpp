// The two classes both modules define: their names, bases and shared methods.
#pragma once

#include <functional>
#include <initializer_list>

#include "pyapi/module.hpp"

namespace feed {

using Methods = std::initializer_list<std::reference_wrapper<const pyapi::FunctionSpec>>;

// Creates and binds `class OrvaneDataCollator(DataCollatorForCompletionOnlyLM)`
// with `methods`, in order.
void define_collator_class(const pyapi::Module& module, Methods methods);

// Creates and binds `class OrvaneDataset(Dataset)` with the shared `__init__`
// and `__len__`, then `methods`, in order.
void define_dataset_class(const pyapi::Module& module, Methods methods);

}  // namespace feed
