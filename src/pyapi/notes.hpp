// PEP 678 notes on an exception on its way out. The exception stays what it
// was (type, arguments, traceback); a note only adds the way out, where the
// cause is certain. Notes are worked out on the error path alone, so the calls
// they guard cost nothing more when they succeed.
#pragma once

#include "ref.hpp"

namespace pyapi {

// Takes the pending exception, asks `explain(exception)` for a note (a str, or
// an empty Ref when the cause is not certain), adds it with `add_note`, and
// sets the exception again. Whatever fails while explaining is dropped: the
// pending exception goes on unchanged.
template <class Explain>
void note_pending(Explain&& explain) noexcept;

// `body()`, with the note `explain` gives added to what it raises.
template <class Body, class Explain>
auto noting(Body&& body, Explain&& explain) -> decltype(body()) {
    try {
        return body();
    } catch (const PythonError&) {
        note_pending(explain);
        throw;
    }
}

// Whether `exception` is an instance of the exception class `type`.
inline bool raised(Handle exception, PyObject* type) {
    return PyErr_GivenExceptionMatches(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr)), type) != 0;
}

// `exception.add_note(note)`.
void add_note(Handle exception, Handle note);

template <class Explain>
void note_pending(Explain&& explain) noexcept {
    PyObject* exception = PyErr_GetRaisedException();
    if (exception == nullptr) return;
    try {
        Ref note = explain(Handle(exception));
        if (note) add_note(exception, note);
    } catch (...) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exception);
}

}  // namespace pyapi
