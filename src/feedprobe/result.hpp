// `class CheckResult`: what one check found, as a caller reads it.
#pragma once

#include "pyapi/module.hpp"

namespace feedprobe {

// Creates and binds `CheckResult(name, passed, detail)`, with a repr that shows all three.
void define_result_class(const pyapi::Module& module);

// `CheckResult(name, passed, detail)`, the class found in the module namespace.
pyapi::Ref check_result(const pyapi::Args& args, const char* name, bool passed, pyapi::Handle detail);

}  // namespace feedprobe
