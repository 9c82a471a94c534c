// Interned attribute, keyword and key names.
//
// A `Name` is a constant declared `const` at namespace scope, so it has
// internal linkage: a header's names are copies per source file, never an
// object that two libraries could come to share. Its string is interned the
// first time it is used; an interned string is one object for the whole
// interpreter, so every copy of a Name yields the same string.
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
