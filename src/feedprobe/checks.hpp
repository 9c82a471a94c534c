// The checks. Each writes the samples (text ones, or with a processor the
// image ones) into the caller's folder or a temporary one, loads them through
// the module under test's own load_dataset, and returns a CheckResult. An
// expectation that fails is a result with passed False; errors of the
// libraries and of the module under test propagate.
#pragma once

#include "pyapi/function.hpp"

namespace feedprobe {

// Each `check_<name>(tokenizer, processor=None, module=None, folder=None)`;
// `module` is any object offering load_dataset, by default the SDK's dataset module.
extern const pyapi::FunctionSpec check_items_render;
extern const pyapi::FunctionSpec check_batch_fields;
extern const pyapi::FunctionSpec check_labels_in_answers;
extern const pyapi::FunctionSpec check_answers_trained;
extern const pyapi::FunctionSpec check_eval_indices;
// `run_checks(tokenizer, processor=None, module=None, folder=None)`: the list of
// every check's result, in the order above.
extern const pyapi::FunctionSpec run_checks;

}  // namespace feedprobe
