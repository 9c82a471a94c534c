/*
 * Calls the exception's own `add_note` method, drops the result and throws PythonError on failure.
 */
#include "notes.hpp"

#include "names.hpp"

namespace pyapi {

namespace {

const Name s_add_note{"add_note"};

}  // namespace

void add_note(Handle exception, Handle note) {
    Ref::steal(PyObject_CallMethodOneArg(exception.ptr, s_add_note.get(), note.ptr));
}

}  // namespace pyapi
