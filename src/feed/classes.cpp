/*
 * Builds the two Python classes from a base class and a list of methods. The base is looked up
 * through the module, so its name must resolve there beforehand, and the methods are added before
 * create() is called.
 */
#include "feed/classes.hpp"

#include "feed/loading.hpp"
#include "feed/names.hpp"
#include "pyapi/classes.hpp"

namespace feed {

using namespace pyapi;

void define_collator_class(const Module& module, Methods methods) {
    ClassBuilder builder(module, "OrvaneDataCollator");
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
