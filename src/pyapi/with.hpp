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
    PyObject* exit_found = nullptr;
    PyObject* enter_found = nullptr;
    if (check(PyObject_GetOptionalAttr(manager.ptr, s_enter.get(), &enter_found)) == 0 ||
        check(PyObject_GetOptionalAttr(manager.ptr, s_exit.get(), &exit_found)) == 0) {
        Py_XDECREF(enter_found);
        raise(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
              Py_TYPE(manager.ptr)->tp_name);
    }
    Ref enter = Ref::steal(enter_found);
    Ref exit = Ref::steal(exit_found);
    Ref value = call(enter);
    Ref result;
    try {
        result = body(Handle(value));
    } catch (const PythonError&) {
        Ref error = Ref::steal(PyErr_GetRaisedException());
        PyObject* traceback_found = PyException_GetTraceback(error.get());
        Ref traceback = traceback_found != nullptr ? Ref::steal(traceback_found) : none();
        Ref suppressed = call(exit, reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error, traceback);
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
