// The samples on disk, as a training run reads them: a saved DatasetDict with
// the splits "train" and "test", and a recipe folder holding the example
// preprocessor.
#pragma once

#include "pyapi/function.hpp"

namespace feedprobe {

// `write_dataset(folder, images=False)`: the sample rows saved as both splits
// under `folder/dataset`; returns that path.
extern const pyapi::FunctionSpec write_dataset;
// `write_recipe(folder)`: `folder/recipe/preprocessor/code.py` and `meta.json`
// naming dummy_preprocessor; returns `folder/recipe`.
extern const pyapi::FunctionSpec write_recipe;

}  // namespace feedprobe
