// Owning and borrowed references to Python objects, and the error convention.
//
// Every CPython call that can fail goes through `check`, which throws
// `PythonError` with the Python exception left set. The function trampoline
// catches it and returns NULL, so module code reads as straight-line Python.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <utility>

namespace pyapi {

// Thrown when a Python exception is set; carries nothing else.
struct PythonError {};

[[noreturn]] inline void raise() { throw PythonError{}; }

template <class... Args>
[[noreturn]] void raise(PyObject* type, const char* format, Args... args) {
    PyErr_Format(type, format, args...);
    throw PythonError{};
}

// For a catch-all handler where C++ returns to CPython: leaves a Python
// exception set for the C++ exception being handled. A PythonError has set
// one already; bad_alloc becomes MemoryError and anything else `type`.
inline void set_error_from_current_exception(PyObject* type) noexcept {
    try {
        throw;
    } catch (const PythonError&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(type, error.what());
    } catch (...) {
        PyErr_SetString(type, "unknown C++ exception");
    }
}

inline PyObject* check(PyObject* result) {
    if (result == nullptr) raise();
    return result;
}

inline int check(int status) {
    if (status < 0) raise();
    return status;
}

// A move-only owning reference.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* object) { return Ref(check(object)); }
    static Ref borrow(PyObject* object) { return Ref(Py_NewRef(object)); }

    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref old(std::move(*this));
        object_ = std::exchange(other.object_, nullptr);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    PyObject* release() { return std::exchange(object_, nullptr); }
    Ref copy() const { return borrow(object_); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    explicit Ref(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

// A borrowed view: what every helper takes, built from a raw pointer or a Ref.
struct Handle {
    Handle(PyObject* object) : ptr(object) {}   // NOLINT(google-explicit-constructor)
    Handle(const Ref& ref) : ptr(ref.get()) {}  // NOLINT(google-explicit-constructor)
    PyObject* ptr;
};

}  // namespace pyapi
