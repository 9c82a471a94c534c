// The PEP 489 module frame shared by every extension module.
//
// Create hands back the module already made in this process (so a re-import
// after removal from sys.modules yields the same object) and refuses a second
// interpreter; exec runs the module's load steps once, on that module; a
// failed exec forgets the module, so the next import starts over.
//
// One state model: an extension makes one module per process, in one
// interpreter, so what it keeps is process-wide by nature and lives in the
// extension's frame, a file-local object of its module.cpp: the module, the
// type of its functions, the interpreter it belongs to. The module keeps no
// state of its own (m_size 0): the import system gives a module that create
// hands back a new, zeroed state at every import, which would have to be
// filled again from a copy. No code finds a frame through a symbol shared
// between libraries, so the extensions stay apart however their symbols are
// exported, and a failed load of one leaves the others as they were.
#pragma once

#include <initializer_list>

#include "function.hpp"
#include "ops.hpp"

namespace pyapi {

// One name of a from-import, bound as `as_name` (by default its own name).
struct ImportName {
    const char* name;
    const char* as_name = nullptr;
};

// The module being loaded, as the load steps see it.
class Module {
public:
    Module(PyObject* module, const char* qualified_name, PyTypeObject* function_type)
        : module_(module), qualified_name_(qualified_name), function_type_(function_type) {}

    // Binds `name` in the module namespace.
    void bind(const char* name, Handle value) const { check(PyModule_AddObjectRef(module_, name, value.ptr)); }
    // `import module`, bound under `as_name`.
    void import(const char* module, const char* as_name) const { bind(as_name, import_module(module)); }
    // `from module import name as as_name`.
    void import_from(const char* module, const char* name, const char* as_name) const {
        bind(as_name, pyapi::import_from(module, name));
    }
    void import_from(const char* module, const char* name) const { import_from(module, name, name); }
    // `from module import name as as_name, ...`: one import of the module, then
    // each name bound in order.
    void import_from(const char* module, std::initializer_list<ImportName> names) const;
    // Makes a module-level function and binds it.
    void def(const FunctionSpec& spec) const { bind(spec.name, function(spec)); }
    // The same, for a body that reads the values of `captured` (see make_function).
    void def(const FunctionSpec& spec, Handle captured) const {
        bind(spec.name, make_function(function_type_, spec, globals(), qualified_name_, nullptr, captured.ptr));
    }

    Ref function(const FunctionSpec& spec, const char* class_name = nullptr) const {
        return make_function(function_type_, spec, globals(), qualified_name_, class_name);
    }
    Ref lookup(const Name& name) const { return Globals(globals()).lookup(name); }
    PyObject* globals() const { return PyModule_GetDict(module_); }
    const char* qualified_name() const { return qualified_name_; }

private:
    PyObject* module_;
    const char* qualified_name_;   // what functions and classes report as __module__
    PyTypeObject* function_type_;  // the type of the module's functions and methods
};

using LoadSteps = void (*)(const Module&);

class ModuleFrame {
public:
    // `name` is the definition's name; `qualified_name` the module's dotted name.
    ModuleFrame(const char* name, const char* qualified_name, LoadSteps load);
    ModuleFrame(const ModuleFrame&) = delete;
    ModuleFrame& operator=(const ModuleFrame&) = delete;

    PyObject* init() { return PyModuleDef_Init(&definition_); }

private:
    // The slots find their frame from the definition CPython hands them.
    static ModuleFrame& of(PyModuleDef* definition);
    static PyObject* create(PyObject* spec, PyModuleDef* definition) noexcept;
    static int exec(PyObject* module) noexcept;

    PyModuleDef definition_;  // first: `of` finds the frame at the definition's address
    const char* qualified_name_;
    LoadSteps load_;
    PyModuleDef_Slot slots_[5];
    PyObject* module_ = nullptr;                 // strong: the module made in this process
    PyObject* executed_ = nullptr;               // the module object whose load steps ran
    PyTypeObject* function_type_ = nullptr;      // strong: the type of its functions, made by its load
    PyInterpreterState* interpreter_ = nullptr;  // the interpreter it belongs to
};

}  // namespace pyapi
