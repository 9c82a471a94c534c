// Class creation the way a `class` statement does it: the metaclass chosen
// from the bases, its `__prepare__`, the namespace filled in order
// (`__module__`, `__qualname__`, then the body), the metaclass called. Each
// method then records its class, so zero-argument-super semantics hold even
// when the module attribute is later rebound.
#pragma once

#include <vector>

#include "module.hpp"

namespace pyapi {

class ClassBuilder {
public:
    ClassBuilder(const Module& module, const char* name) : module_(module), name_(name) {}

    // Adds a base, in order.
    ClassBuilder& base(Ref cls);
    // Adds a class attribute to the body, in order.
    ClassBuilder& attribute(const char* name, Ref value);
    // Adds a method to the body, in order.
    ClassBuilder& method(const FunctionSpec& spec);
    // Creates the class and binds it in the module.
    Ref create();

private:
    const Module& module_;
    const char* name_;
    std::vector<Ref> bases_;
    std::vector<std::pair<const char*, Ref>> body_;
    std::vector<PyObject*> methods_;  // borrowed from body_
};

// `super(cls, instance)`, the object zero-argument super() builds in a method.
Ref super(Handle cls, Handle instance);

}  // namespace pyapi
