// The `with` statement: `with manager as value: body(value)`.
#pragma once

#include "ops.hpp"

namespace pyapi {

inline const Name s_enter{"__enter__"};
inline const Name s_exit{"__exit__"};

// Runs `body` inside the context of `manager`; `__exit__` sees any exception the
// body raises and may suppress it, in which case `target` (the variable the body
// was to bind) is left unbound, as in Python.
template <class Body>
Ref with(Handle manager, const char* target, Body&& body) {
    Ref enter = getattr_optional(manager, s_enter);
    Ref exit = enter ? getattr_optional(manager, s_exit) : Ref();
    if (!exit) {
        raise(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
              Py_TYPE(manager.ptr)->tp_name);
    }
    Ref value = call(enter);
    Ref result;
    try {
        result = body(Handle(value));
    } catch (const PythonError&) {
        Ref error = Ref::steal(PyErr_GetRaisedException());
        PyObject* traceback_found = PyException_GetTraceback(error.get());
        Ref traceback = traceback_found != nullptr ? Ref::steal(traceback_found) : none();
        Ref suppressed;
        try {
            suppressed = call(exit, reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error, traceback);
        } catch (const PythonError&) {
            // An error of __exit__ itself replaces the body's, which becomes its context.
            PyObject* replacement = PyErr_GetRaisedException();
            PyException_SetContext(replacement, error.release());
            PyErr_SetRaisedException(replacement);
            throw;
        }
        if (!truthy(suppressed)) {
            PyErr_SetRaisedException(error.release());
            throw;
        }
        raise(PyExc_UnboundLocalError, "cannot access local variable '%s' where it is not associated with a value",
              target);
    }
    call(exit, Py_None, Py_None, Py_None);
    return result;
}

}  // namespace pyapi
