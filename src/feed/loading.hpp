// What both training-data modules share: dataset loading and the dataset's
// construction and length. The bodies look the classes up in the calling
// module's own namespace, so one body serves trainfeed and trainfeed2.
#pragma once

#include "pyapi/function.hpp"

namespace feed {

extern const pyapi::FunctionSpec load_dataset;
extern const pyapi::FunctionSpec dataset_init;
extern const pyapi::FunctionSpec dataset_len;

}  // namespace feed
