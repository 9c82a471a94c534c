/*
 * Builds a small Python class that stores three values as plain attributes, and makes instances of
 * it for C++ callers. The class is reached by its name in the module, so define_result_class must
 * run before check_result is called.
 */
#include "feedprobe/result.hpp"

#include "feedprobe/names.hpp"
#include "pyapi/classes.hpp"

namespace feedprobe {

using namespace pyapi;

namespace {

// check_result passes its values by position, so this order and that call must agree.
constexpr Params init_params{"self", "name", "passed", "detail"};

Ref init_body(const Args& args) {
    constexpr auto& p = init_params;
    Handle self = args[p["self"]];
    setattr(self, s_name, args[p["name"]]);
    setattr(self, s_passed, args[p["passed"]]);
    setattr(self, s_detail, args[p["detail"]]);
    return none();
}

constexpr Params repr_params{"self"};

Ref repr_body(const Args& args) {
    Handle self = args[repr_params["self"]];
    Ref name = getattr(self, s_name), passed = getattr(self, s_passed), detail = getattr(self, s_detail);
    // %R applies repr to each value, giving for example CheckResult(name='a', passed=True,
    // detail='ok').
    return Ref::steal(
        PyUnicode_FromFormat("CheckResult(name=%R, passed=%R, detail=%R)", name.get(), passed.get(), detail.get()));
}

const FunctionSpec init{"__init__", init_params, init_body};
const FunctionSpec repr{"__repr__", repr_params, repr_body};

}  // namespace

void define_result_class(const Module& module) {
    ClassBuilder(module, "CheckResult").method(init).method(repr).create();
}

Ref check_result(const Args& args, const char* name, bool passed, Handle detail) {
    return call(args.lookup(s_CheckResult), text(name), passed ? Py_True : Py_False, detail);
}

}  // namespace feedprobe
