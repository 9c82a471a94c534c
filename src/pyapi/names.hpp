// Interned attribute, keyword and key names.
//
// A `Name` is declared at namespace scope next to the code that uses it; every
// declared name is interned once, when a module runs its exec step.
#pragma once

#include "ref.hpp"

namespace pyapi {

class Name {
public:
    explicit Name(const char* text) : text_(text), next_(first_) { first_ = this; }
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;

    PyObject* get() const { return object_; }
    operator Handle() const { return object_; }  // NOLINT(google-explicit-constructor)
    const char* text() const { return text_; }

    // Interns every declared name; called by the module frame before exec.
    static void intern_all() {
        for (Name* name = first_; name != nullptr; name = name->next_) {
            if (name->object_ == nullptr) name->object_ = check(PyUnicode_InternFromString(name->text_));
        }
    }

private:
    const char* text_;
    PyObject* object_ = nullptr;  // immortal once interned
    Name* next_;
    static inline Name* first_ = nullptr;
};

}  // namespace pyapi
