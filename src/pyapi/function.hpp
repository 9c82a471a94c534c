// One function type for every function and method of the modules.
//
// A function is a parameter list, a C++ body and the namespace it looks names
// up in. Calls bind arguments exactly as CPython binds a Python function's
// (with CPython's own TypeError texts); `__doc__`, `__text_signature__` and
// `__signature__` are derived from the same parameter list; the type binds as
// a method descriptor, so a function stored in a class is a method.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "globals.hpp"
#include "ref.hpp"

namespace pyapi {

// A parameter's default value, written as Python source would write it.
struct Default {
    enum class Kind { Required, None, False, Int };
    Kind kind = Kind::Required;
    long long value = 0;
};
inline constexpr Default no_default{};
inline constexpr Default default_none{Default::Kind::None};
inline constexpr Default default_false{Default::Kind::False};
inline constexpr Default default_int(long long value) { return {Default::Kind::Int, value}; }

struct Param {
    const char* name;
    Default fallback = no_default;
};

class Args;
using Body = Ref (*)(const Args&);

struct FunctionSpec {
    const char* name;
    std::vector<Param> params;
    Body body;
    const char* return_annotation = nullptr;  // e.g. "MultiModelKeys"
    const char* doc_tail = nullptr;           // a line after the signature in `__doc__`
};

// The bound arguments of one call, in parameter order, and the call's context.
class Args {
public:
    Args(PyObject* const* values, PyObject* globals, PyObject* defining_class, PyObject* captured)
        : values_(values), globals_(globals), defining_class_(defining_class), captured_(captured) {}

    Handle operator[](std::size_t index) const { return values_[index]; }
    Ref lookup(const Name& name) const { return globals_.lookup(name); }
    // The class the method was defined in (what zero-argument super() uses).
    PyObject* defining_class() const { return defining_class_; }
    // A value fixed when the function was made, by its position in `captured`.
    Handle captured(std::size_t index) const { return PyTuple_GET_ITEM(captured_, static_cast<Py_ssize_t>(index)); }

private:
    PyObject* const* values_;
    Globals globals_;
    PyObject* defining_class_;
    PyObject* captured_;
};

// Makes a function of `spec` that reports `module_name` and looks names up in
// `globals`. `class_name` prefixes the qualified name of a method. `captured`,
// an iterable, holds the values the body reads with `Args::captured`, fixed
// now, as a nested Python function keeps what it closes over.
Ref make_function(const FunctionSpec& spec, PyObject* globals, const char* module_name,
                  const char* class_name = nullptr, PyObject* captured = nullptr);

// Records the class a method belongs to, once the class exists.
void set_defining_class(Handle function, Handle cls);

bool is_function(Handle object);
// Whether `object` is a function made from `spec`.
bool is_function_of(Handle object, const FunctionSpec& spec);

// Readies the function type; called by the module frame before exec.
void ready_function_type();

}  // namespace pyapi
