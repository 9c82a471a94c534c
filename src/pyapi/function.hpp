// One function type for every function and method of the modules.
//
// A function is a parameter list, a C++ body and the namespace it looks names
// up in. Calls bind arguments exactly as CPython binds a Python function's
// (with CPython's own TypeError texts); `__doc__`, `__text_signature__` and
// `__signature__` are derived from the same parameter list; the type binds as
// a method descriptor, so a function stored in a class is a method.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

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
    constexpr Param(const char* param_name, Default param_fallback = no_default)  // NOLINT(google-explicit-constructor)
        : name(param_name), fallback(param_fallback) {}
    const char* name;
    Default fallback;
};

// Enough for every signature of the modules.
inline constexpr std::size_t max_params = 10;

// A parameter list, in order. A body names its arguments through the list it
// was declared with: `args[load_dataset_params["tokenizer"]]`. The position is
// found at compile time, so a name the list lacks does not compile.
template <std::size_t N>
struct Params {
    static_assert(N <= max_params, "more parameters than a call binds");

    template <class... Entries>
    constexpr explicit Params(Entries... entries) : list{Param(entries)...} {}

    consteval std::size_t operator[](std::string_view name) const {
        for (std::size_t i = 0; i < N; ++i) {
            if (std::string_view(list[i].name) == name) return i;
        }
        throw "no parameter of that name";  // not a constant: the use does not compile
    }
    constexpr operator std::span<const Param>() const { return list; }  // NOLINT(google-explicit-constructor)

    std::array<Param, N> list;
};
template <class... Entries>
Params(Entries...) -> Params<sizeof...(Entries)>;

class Args;
using Body = Ref (*)(const Args&);

struct FunctionSpec {
    // `params` must outlive the spec: a constant at namespace scope.
    template <std::size_t N>
    FunctionSpec(const char* function_name, const Params<N>& params_, Body body_,
                 const char* return_annotation_ = nullptr, const char* doc_tail_ = nullptr)
        : name(function_name),
          params(params_),
          body(body_),
          return_annotation(return_annotation_),
          doc_tail(doc_tail_) {}
    template <std::size_t N>
    FunctionSpec(const char*, const Params<N>&&, Body, const char* = nullptr, const char* = nullptr) = delete;

    const char* name;
    std::span<const Param> params;
    Body body;
    const char* return_annotation;  // e.g. "MultiModelKeys"
    const char* doc_tail;           // a line after the signature in `__doc__`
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

// The type of every function and method of `module`, made for that module
// alone (it lives in the module's state).
PyTypeObject* new_function_type(PyObject* module);

// Makes a function of `spec`, of the module's function `type`, that reports
// `module_name` and looks names up in `globals`. `class_name` prefixes the
// qualified name of a method. `captured`, an iterable, holds the values the
// body reads with `Args::captured`, fixed now, as a nested Python function
// keeps what it closes over.
Ref make_function(PyTypeObject* type, const FunctionSpec& spec, PyObject* globals, const char* module_name,
                  const char* class_name = nullptr, PyObject* captured = nullptr);

// Records the class a method belongs to, once the class exists.
void set_defining_class(Handle function, Handle cls);

// Whether `object` is a function made from `spec` (by any module of this library).
bool is_function_of(Handle object, const FunctionSpec& spec);
// Whether `object` is a function of this library's type whose body is `body`
// (calling it runs `body` on the arguments, whichever module defined it).
bool has_body(Handle object, Body body);

}  // namespace pyapi
