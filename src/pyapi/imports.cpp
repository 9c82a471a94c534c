#include "ops.hpp"

namespace pyapi {

namespace {

Ref dunder_import(Handle module, Handle fromlist) {
    PyObject* importer = PyDict_GetItemString(PyEval_GetBuiltins(), "__import__");
    if (importer == nullptr) raise(PyExc_ImportError, "__import__ not found");
    Ref level = integer(0);
    return call(importer, module, Py_None, Py_None, fromlist, level);
}

}  // namespace

Ref import_module(const char* module) {
    Ref name = Ref::steal(PyUnicode_FromString(module));
    Ref top = dunder_import(name, Py_None);
    // `import a.b` returns the package; the module itself is in sys.modules.
    PyObject* found = PyImport_GetModule(name.get());
    if (found == nullptr) {
        if (PyErr_Occurred()) raise();
        return top;
    }
    return Ref::steal(found);
}

Ref import_from(const char* module, const char* name) {
    Ref module_name = Ref::steal(PyUnicode_FromString(module));
    Ref attribute = Ref::steal(PyUnicode_FromString(name));
    Ref imported = dunder_import(module_name, tuple(attribute));
    PyObject* found = nullptr;
    if (check(PyObject_GetOptionalAttr(imported.get(), attribute.get(), &found)) == 1) return Ref::steal(found);
    PyObject* path_found = nullptr;
    check(PyObject_GetOptionalAttrString(imported.get(), "__file__", &path_found));
    Ref path = path_found != nullptr ? Ref::steal(path_found) : none();
    Ref message = Ref::steal(is_none(path) ? PyUnicode_FromFormat("cannot import name '%U' from '%U' (unknown location)",
                                                                  attribute.get(), module_name.get())
                                           : PyUnicode_FromFormat("cannot import name '%U' from '%U' (%S)",
                                                                  attribute.get(), module_name.get(), path.get()));
    PyErr_SetImportError(message.get(), module_name.get(), path.get());
    raise();
}

}  // namespace pyapi
