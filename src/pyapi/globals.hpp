// Module-global name lookup, as a Python function's body does it: the module's
// namespace, then the builtins, else NameError. Done at every call, so
// rebinding a module attribute changes later calls.
#pragma once

#include "names.hpp"
#include "ref.hpp"

namespace pyapi {

class Globals {
public:
    explicit Globals(PyObject* namespace_dict) : dict_(namespace_dict) {}

    Ref lookup(const Name& name) const {
        PyObject* found = nullptr;
        if (check(PyDict_GetItemRef(dict_, name.get(), &found)) == 1) return Ref::steal(found);
        if (check(PyDict_GetItemRef(PyEval_GetBuiltins(), name.get(), &found)) == 1) return Ref::steal(found);
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
        PyObject* error = PyErr_GetRaisedException();
        PyObject_SetAttrString(error, "name", name.get());  // best effort, as CPython sets it
        PyErr_Clear();
        PyErr_SetRaisedException(error);
        raise();
    }

    PyObject* dict() const { return dict_; }

private:
    PyObject* dict_;  // borrowed: the function object owns it
};

}  // namespace pyapi
