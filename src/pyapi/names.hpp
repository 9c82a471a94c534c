// Interned attribute, keyword and key names.
//
// A `Name` is a constant declared at namespace scope; its string is interned
// the first time it is used. An interned string is one object for the whole
// interpreter, so a Name is the same for every module that declares it, and
// nothing here depends on which library's copy of a Name a call reaches.
#pragma once

#include "ref.hpp"

namespace pyapi {

class Name {
public:
    explicit constexpr Name(const char* text) : text_(text) {}
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;

    // The interned string; throws PythonError when interning fails.
    PyObject* get() const {
        if (object_ == nullptr) object_ = check(PyUnicode_InternFromString(text_));
        return object_;
    }
    operator Handle() const { return get(); }  // NOLINT(google-explicit-constructor)
    const char* text() const { return text_; }

private:
    const char* text_;
    mutable PyObject* object_ = nullptr;  // strong, kept for the life of the process
};

}  // namespace pyapi
