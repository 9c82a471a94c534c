#include "feed/python_calls.hpp"

namespace feed::python_calls {

using namespace pyapi;

namespace {

// The table, kept from its last import for the process, like all of a module's state.
PyObject* table = nullptr;

Handle import_table() {
    Ref calls = import_from("orvane_sdk.fast.train._compiled_calls", "CALLS");
    if (!PyDict_Check(calls.get())) raise(PyExc_TypeError, "orvane_sdk.fast.train._compiled_calls.CALLS is not a dict");
    Py_XSETREF(table, calls.release());
    return Handle(table);
}

Ref entry(Handle calls, const char* name) {
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(calls.ptr, name, &found) < 0) raise();
    if (found == nullptr) raise(PyExc_ImportError, "orvane_sdk.fast.train._compiled_calls.CALLS has no entry %s", name);
    return Ref::steal(found);
}

Ref called(const char* name) { return entry(table != nullptr ? Handle(table) : import_table(), name); }

}  // namespace

// Imported anew by each load that needs it, as the load's other imports are.
Ref collator_base() { return entry(import_table(), "collator_base"); }
Ref fast_batch() { return called("fast_batch"); }
Ref padded_call() { return called("padded_call"); }
Ref choice_codes() { return called("choice_codes"); }
Ref check_padding_free() { return called("check_padding_free"); }
Ref turn_rows() { return called("turn_rows"); }
Ref pads_real_tokens() { return called("pads_real_tokens"); }
Ref picture_cut_note() { return called("picture_cut_note"); }
Ref refuse_picture_cut() { return called("refuse_picture_cut"); }
Ref rendering_flag() { return called("rendering_flag"); }

}  // namespace feed::python_calls
