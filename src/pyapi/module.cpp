#include "module.hpp"

#include <type_traits>

namespace pyapi {

void Module::import_from(const char* module, std::initializer_list<ImportName> names) const {
    Ref module_name = text(module);
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t index = 0;
    for (const ImportName& entry : names) PyTuple_SET_ITEM(fromlist.get(), index++, text(entry.name).release());
    Ref imported = import_for(module_name, fromlist);
    index = 0;
    for (const ImportName& entry : names) {
        bind(entry.as_name != nullptr ? entry.as_name : entry.name,
             import_name(imported, module_name, PyTuple_GET_ITEM(fromlist.get(), index++)));
    }
}

ModuleFrame::ModuleFrame(const char* name, const char* qualified_name, LoadSteps load)
    : definition_{PyModuleDef_HEAD_INIT,
                  name,
                  nullptr,
                  0,  // no per-module state: the frame keeps what the module needs
                  nullptr,
                  slots_,
                  nullptr,
                  nullptr,
                  nullptr},
      qualified_name_(qualified_name),
      load_(load),
      slots_{
          {Py_mod_create, reinterpret_cast<void*>(&ModuleFrame::create)},
          {Py_mod_exec, reinterpret_cast<void*>(&ModuleFrame::exec)},
          // Declared so that every interpreter reaches `create`, which gives the refusal.
          {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
          {Py_mod_gil, Py_MOD_GIL_USED},
          {0, nullptr},
      } {}

ModuleFrame& ModuleFrame::of(PyModuleDef* definition) {
    static_assert(std::is_standard_layout_v<ModuleFrame>, "the definition must sit at the frame's address");
    return *reinterpret_cast<ModuleFrame*>(definition);
}

PyObject* ModuleFrame::create(PyObject* spec, PyModuleDef* definition) noexcept {
    ModuleFrame& frame = of(definition);
    PyInterpreterState* current = PyInterpreterState_Get();
    // Only the main interpreter may load: the dependencies (torch among them)
    // abort the process when imported into a subinterpreter.
    const PyInterpreterState* allowed = frame.interpreter_ != nullptr ? frame.interpreter_ : PyInterpreterState_Main();
    if (current != allowed) {
        PyErr_SetString(
            PyExc_ImportError,
            "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (frame.module_ != nullptr) return Py_NewRef(frame.module_);
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (name == nullptr) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (module == nullptr) return nullptr;
    frame.interpreter_ = current;
    frame.module_ = Py_NewRef(module);
    return module;
}

int ModuleFrame::exec(PyObject* module) noexcept {
    ModuleFrame& frame = of(PyModule_GetDef(module));
    // A re-import: create handed back the module whose load already ran.
    if (module == frame.executed_) return 0;
    try {
        frame.function_type_ = new_function_type(module);
        frame.load_(Module(module, frame.qualified_name_, frame.function_type_));
        frame.executed_ = module;
        return 0;
    } catch (...) {
        set_error_from_current_exception(PyExc_ImportError);
    }
    // The import machinery drops the half-built module; forget it and its type too.
    if (frame.module_ == module) Py_CLEAR(frame.module_);
    Py_CLEAR(frame.function_type_);
    return -1;
}

}  // namespace pyapi
