// The object protocol in the shape of the Python it stands for:
// `call(f, x, kw(s_name, y))`, `getattr(o, s_attr)`, `getitem(o, key)`, ...
// Every helper throws PythonError on failure and returns owning references.
//
// Module code reads an attribute or item again wherever the Python it stands
// for reads it again (`self.tokenizer` in two places is two reads), and in the
// same order: a property, a `__getattr__` or a mapping's `__getitem__` may run
// code, so the number and order of reads is observable. Keep them when tidying:
// hoisting a repeated read into one variable changes behaviour.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>

#include "names.hpp"
#include "ref.hpp"

namespace pyapi {

// A keyword argument: an interned name and a borrowed value.
struct Kw {
    PyObject* name;
    PyObject* value;
};

inline Kw kw(const Name& name, Handle value) { return {name.get(), value.ptr}; }

namespace detail {
template <class T>
constexpr bool is_kw = std::is_same_v<std::decay_t<T>, Kw>;
}  // namespace detail

// One vectorcall: positional arguments first, then keywords made with `kw`.
template <class... Args>
Ref call(Handle callable, const Args&... args) {
    constexpr std::size_t keyword_count = (std::size_t{0} + ... + std::size_t{detail::is_kw<Args>});
    constexpr std::size_t positional_count = sizeof...(Args) - keyword_count;
    PyObject* stack[1 + sizeof...(Args)];
    stack[0] = nullptr;
    [[maybe_unused]] Ref keyword_names;
    if constexpr (keyword_count > 0) keyword_names = Ref::steal(PyTuple_New(keyword_count));
    [[maybe_unused]] std::size_t next_positional = 1;
    [[maybe_unused]] std::size_t next_keyword = 1 + positional_count;
    [[maybe_unused]] auto place = [&](const auto& arg) {
        if constexpr (detail::is_kw<decltype(arg)>) {
            PyTuple_SET_ITEM(keyword_names.get(), next_keyword - 1 - positional_count, Py_NewRef(arg.name));
            stack[next_keyword++] = arg.value;
        } else {
            stack[next_positional++] = Handle(arg).ptr;
        }
    };
    (place(args), ...);
    return Ref::steal(PyObject_Vectorcall(callable.ptr, stack + 1, positional_count | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          keyword_names.get()));
}

// Calls `object.name(args...)`.
template <class... Args>
Ref call_method(Handle object, const Name& name, const Args&... args) {
    Ref method = Ref::steal(PyObject_GetAttr(object.ptr, name.get()));
    return call(method, args...);
}

inline Ref getattr(Handle object, Handle name) { return Ref::steal(PyObject_GetAttr(object.ptr, name.ptr)); }
// `getattr(object, name, <absent>)`: an empty Ref when the attribute is missing
// (AttributeError), any other error propagates.
inline Ref getattr_optional(Handle object, Handle name) {
    PyObject* found = nullptr;
    check(PyObject_GetOptionalAttr(object.ptr, name.ptr, &found));
    return found != nullptr ? Ref::steal(found) : Ref();
}
inline void setattr(Handle object, Handle name, Handle value) {
    check(PyObject_SetAttr(object.ptr, name.ptr, value.ptr));
}

inline Ref getitem(Handle object, Handle key) { return Ref::steal(PyObject_GetItem(object.ptr, key.ptr)); }
inline void setitem(Handle object, Handle key, Handle value) {
    check(PyObject_SetItem(object.ptr, key.ptr, value.ptr));
}
inline void delitem(Handle object, Handle key) { check(PyObject_DelItem(object.ptr, key.ptr)); }
inline bool contains(Handle container, Handle item) { return check(PySequence_Contains(container.ptr, item.ptr)) == 1; }

inline bool truthy(Handle object) { return check(PyObject_IsTrue(object.ptr)) == 1; }
inline bool is_none(Handle object) { return object.ptr == Py_None; }
inline bool isinstance(Handle object, Handle cls) { return check(PyObject_IsInstance(object.ptr, cls.ptr)) == 1; }
inline bool equal(Handle a, Handle b) { return check(PyObject_RichCompareBool(a.ptr, b.ptr, Py_EQ)) == 1; }
inline Ref compare(Handle a, Handle b, int op) { return Ref::steal(PyObject_RichCompare(a.ptr, b.ptr, op)); }
inline Py_ssize_t len(Handle object) {
    Py_ssize_t size = PyObject_Length(object.ptr);
    if (size < 0) raise();
    return size;
}

inline Ref str(Handle object) { return Ref::steal(PyObject_Str(object.ptr)); }
inline Ref add(Handle a, Handle b) { return Ref::steal(PyNumber_Add(a.ptr, b.ptr)); }
inline Ref text(std::string_view value) {
    return Ref::steal(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}
inline Ref integer(long long value) { return Ref::steal(PyLong_FromLongLong(value)); }
// `value` as a C integer, by its `__index__`; what PyLong_AsLongLong raises otherwise.
inline long long as_int64(Handle value) {
    const long long result = PyLong_AsLongLong(value.ptr);
    if (result == -1 && PyErr_Occurred()) raise();
    return result;
}
inline Ref slice(Handle start, Handle stop) { return Ref::steal(PySlice_New(start.ptr, stop.ptr, nullptr)); }
inline Ref none() { return Ref::borrow(Py_None); }

inline Ref new_list() { return Ref::steal(PyList_New(0)); }
inline void append(Handle list, Handle item) { check(PyList_Append(list.ptr, item.ptr)); }
// A list display, `[item, ...]`.
inline Ref list_of(std::initializer_list<Handle> items) {
    Ref list = new_list();
    for (Handle item : items) append(list, item);
    return list;
}
inline Ref new_dict() { return Ref::steal(PyDict_New()); }
// A dict display, `{key: value, ...}`, its entries in the order given.
inline Ref dict_of(std::initializer_list<std::pair<Handle, Handle>> items) {
    Ref dict = new_dict();
    for (const auto& [key, value] : items) setitem(dict, key, value);
    return dict;
}

template <class... Items>
Ref tuple(const Items&... items) {
    return Ref::steal(PyTuple_Pack(sizeof...(Items), Handle(items).ptr...));
}

// What a loop body returned: go on with the next item, or `break`.
enum class Flow { next, stop };

// `for item in iterable: body(item)`; the body receives a borrowed Handle and
// returns nothing, or a Flow: `Flow::stop` ends the loop as `break` does.
template <class Body>
void for_each(Handle iterable, Body&& body) {
    Ref iterator = Ref::steal(PyObject_GetIter(iterable.ptr));
    while (PyObject* item = PyIter_Next(iterator.get())) {
        Ref owned = Ref::steal(item);
        if constexpr (std::is_void_v<std::invoke_result_t<Body&, Handle>>) {
            body(Handle(owned));
        } else if (body(Handle(owned)) == Flow::stop) {
            return;
        }
    }
    if (PyErr_Occurred()) raise();
}

// `import module` and `from module import name`, through the builtins'
// `__import__` as the statements do; a missing name is the statement's ImportError.
Ref import_module(const char* module);
Ref import_from(const char* module, const char* name);
// The two halves of `from module import a, b, ...`: the module imported once
// with the names as its fromlist, then each name taken from what it returned.
Ref import_for(Handle module_name, Handle fromlist);
Ref import_name(Handle imported, Handle module_name, Handle name);

}  // namespace pyapi
