// trainfeed2's completion-only collator.
#pragma once

#include "pyapi/function.hpp"

namespace trainfeed2 {

// Declares the functions that trainfeed2's load step hands to feed::define_collator_class to build
// the collator class.
extern const pyapi::FunctionSpec collator_init;
extern const pyapi::FunctionSpec detect_response_template_start_idx;
extern const pyapi::FunctionSpec torch_call;

}  // namespace trainfeed2
