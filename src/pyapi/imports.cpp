/*
 * Runs imports through the `__import__` found in the builtins at each call, so a replaced hook
 * takes effect. A from-import has two steps: import_for fetches the module with the wanted names
 * as its fromlist, then import_name takes one attribute from the object returned.
 */
#include "ops.hpp"

namespace pyapi {

namespace {

const Name s___file__{"__file__"};

}  // namespace

Ref import_for(Handle module_name, Handle fromlist) {
    PyObject* importer = PyDict_GetItemString(PyEval_GetBuiltins(), "__import__");
    if (importer == nullptr) raise(PyExc_ImportError, "__import__ not found");
    Ref level = integer(0);
    // Level 0 makes the import absolute, so None can stand in for the globals and locals.
    return call(importer, module_name, Py_None, Py_None, fromlist, level);
}

Ref import_name(Handle imported, Handle module_name, Handle name) {
    // Only a missing attribute goes on to the ImportError; any other error from the lookup
    // propagates.
    if (Ref found = getattr_optional(imported, name)) return found;
    Ref path = getattr_optional(imported, s___file__);
    if (!path) path = none();
    Ref message = Ref::steal(
        is_none(path)
            ? PyUnicode_FromFormat("cannot import name '%U' from '%U' (unknown location)", name.ptr, module_name.ptr)
            : PyUnicode_FromFormat("cannot import name '%U' from '%U' (%S)", name.ptr, module_name.ptr, path.get()));
    PyErr_SetImportError(message.get(), module_name.ptr, path.get());
    raise();
}

Ref import_module(const char* module) {
    Ref name = Ref::steal(PyUnicode_FromString(module));
    Ref top = import_for(name, Py_None);
    // `import a.b` returns the package; the module itself is in sys.modules.
    PyObject* found = PyImport_GetModule(name.get());
    // Null with no error set means the name is absent from sys.modules, so what `__import__`
    // returned is used.
    if (found == nullptr) {
        if (PyErr_Occurred()) raise();
        return top;
    }
    return Ref::steal(found);
}

Ref import_from(const char* module, const char* name) {
    Ref module_name = Ref::steal(PyUnicode_FromString(module));
    Ref attribute = Ref::steal(PyUnicode_FromString(name));
    Ref imported = import_for(module_name, tuple(attribute));
    return import_name(imported, module_name, attribute);
}

}  // namespace pyapi
