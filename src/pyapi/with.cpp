/*
 * Carries out the two ends of a `with` statement. Context::enter comes first, as it fetches the
 * exit method the other two call; then either exit or exit_after_error runs, depending on whether
 * the body threw.
 */
#include "with.hpp"

namespace pyapi {

namespace {

const Name s_enter{"__enter__"};
const Name s_exit{"__exit__"};

}  // namespace

Context Context::enter(Handle manager) {
    Ref enter = getattr_optional(manager, s_enter);
    // Both methods are looked up before `__enter__` is called, so an object without `__exit__` is
    // refused before it is entered.
    Ref exit = enter ? getattr_optional(manager, s_exit) : Ref();
    if (!exit) {
        raise(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
              Py_TYPE(manager.ptr)->tp_name);
    }
    Ref value = call(enter);
    return {std::move(exit), std::move(value)};
}

void Context::exit() const { call(exit_method, Py_None, Py_None, Py_None); }

void Context::exit_after_error(const char* target) const {
    // Takes the exception out of the thread state, so that `__exit__` is called with none pending.
    Ref error = Ref::steal(PyErr_GetRaisedException());
    PyObject* traceback_found = PyException_GetTraceback(error.get());
    Ref traceback = traceback_found != nullptr ? Ref::steal(traceback_found) : none();
    Ref suppressed;
    try {
        suppressed = call(exit_method, reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error, traceback);
    } catch (const PythonError&) {
        // An error of __exit__ itself replaces the body's, which becomes its context.
        PyObject* replacement = PyErr_GetRaisedException();
        // The call takes over the reference, hence the release.
        PyException_SetContext(replacement, error.release());
        PyErr_SetRaisedException(replacement);
        throw;
    }
    if (!truthy(suppressed)) {
        PyErr_SetRaisedException(error.release());
        raise();
    }
    raise(PyExc_UnboundLocalError, "cannot access local variable '%s' where it is not associated with a value", target);
}

}  // namespace pyapi
