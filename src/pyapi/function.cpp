/*
 * Implements a callable Python type whose instances run a C++ body described by a FunctionSpec.
 * make_function derives the parameter names, defaults and documentation texts from the spec once
 * and stores them in the object. A call enters at function_vectorcall, call_body binds the
 * arguments into an array in parameter order, and the body reads them through Args. C++ exceptions
 * end in call_body and the signature getter, where they become Python errors. The object takes
 * part in garbage collection, because it refers to its module's namespace and perhaps its class,
 * which can refer back to it.
 */
#include "function.hpp"

#include <cstddef>
#include <cstdio>
#include <string>

#include "ops.hpp"

namespace pyapi {

namespace {

// The PyObject pointers are owned references: function_clear and function_dealloc release them
// between them. A new field needs a value in make_function and, if it is owned, a release here
// too; if it can lead back to the function, function_traverse must visit it.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Held as a plain pointer, so the spec must outlive the functions made from it.
    const FunctionSpec* spec;
    PyObject* globals;         // the module's namespace dict
    PyObject* names;           // tuple of interned parameter names
    PyObject* defaults;        // tuple of the trailing parameters' defaults
    PyObject* name;            // __name__
    PyObject* qualname;        // __qualname__
    PyObject* module;          // __module__
    PyObject* doc;             // __doc__
    PyObject* text_signature;  // __text_signature__
    PyObject* annotations;     // __annotations__
    PyObject* defining_class;  // set once the class exists; NULL for functions
    PyObject* captured;        // tuple of the values fixed when the function was made
};

const Name s_generate_suggestions{"_generate_suggestions"};
const Name s_Parameter{"Parameter"};
const Name s_POSITIONAL_OR_KEYWORD{"POSITIONAL_OR_KEYWORD"};
const Name s_Signature{"Signature"};
const Name s_default{"default"};
const Name s_return_annotation{"return_annotation"};

FunctionObject* as_function(PyObject* object) { return reinterpret_cast<FunctionObject*>(object); }

std::size_t param_count(const FunctionObject* function) {
    return static_cast<std::size_t>(PyTuple_GET_SIZE(function->names));
}

// --- argument binding, with the texts CPython gives for a Python function ---

void raise_unexpected_keyword(const FunctionObject* function, PyObject* keyword) {
    // CPython suggests the closest parameter name ("Did you mean 'x'?").
    Ref suggestions = import_module("_suggestions");
    // The suggestion helper takes its candidates as a list, while the names are kept in a tuple.
    Ref candidates = Ref::steal(PySequence_List(function->names));
    Ref suggestion = call_method(suggestions, s_generate_suggestions, candidates, keyword);
    if (is_none(suggestion)) {
        raise(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", function->qualname, keyword);
    }
    raise(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?", function->qualname,
          keyword, suggestion.get());
}

// Words the error from the parameter and default counts. With 3 parameters, 1 default and 5
// arguments given, it reads "takes from 2 to 3 positional arguments but 5 were given". A range is
// plural even when it is "from 0 to 1".
void raise_too_many_positional(const FunctionObject* function, std::size_t given) {
    const std::size_t count = param_count(function);
    const std::size_t default_count = static_cast<std::size_t>(PyTuple_GET_SIZE(function->defaults));
    Ref expected = Ref::steal(default_count > 0 ? PyUnicode_FromFormat("from %zu to %zu", count - default_count, count)
                                                : PyUnicode_FromFormat("%zu", count));
    const bool plural = default_count > 0 || count != 1;
    raise(PyExc_TypeError, "%U() takes %U positional argument%s but %zu %s given", function->qualname, expected.get(),
          plural ? "s" : "", given, given == 1 ? "was" : "were");
}

// Collects the quoted names of the required slots still null, so one error lists them together.
// The caller must have found at least one such slot: the last branch indexes the final two entries
// and would go out of range on an empty list.
void raise_missing(const FunctionObject* function, PyObject* const* bound, std::size_t required) {
    Ref missing = new_list();
    for (std::size_t i = 0; i < required; ++i) {
        if (bound[i] == nullptr) append(missing, Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(function->names, i))));
    }
    const Py_ssize_t count = PyList_GET_SIZE(missing.get());
    Ref listed;
    if (count == 1) {
        listed = Ref::borrow(PyList_GET_ITEM(missing.get(), 0));
    } else if (count == 2) {
        listed = Ref::steal(
            PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(missing.get(), 0), PyList_GET_ITEM(missing.get(), 1)));
    } else {
        // For 'a', 'b' and 'c' the tail is ", 'b', and 'c'"; the list is then cut to 'a', joined,
        // and the tail added, which gives "'a', 'b', and 'c'".
        Ref tail = Ref::steal(PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(missing.get(), count - 2),
                                                   PyList_GET_ITEM(missing.get(), count - 1)));
        check(PyList_SetSlice(missing.get(), count - 2, count, nullptr));
        Ref separator = text(", ");
        Ref head = Ref::steal(PyUnicode_Join(separator.get(), missing.get()));
        listed = add(head, tail);
    }
    raise(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", function->qualname, count,
          count == 1 ? "" : "s", listed.get());
}

// Keywords are matched as CPython matches them: first by identity (a keyword
// spelled in source is the same interned string as the parameter name), and
// only when no name is identical, by value, so the common call never compares.
Py_ssize_t find_param(const FunctionObject* function, PyObject* keyword) {
    const Py_ssize_t count = PyTuple_GET_SIZE(function->names);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyTuple_GET_ITEM(function->names, i) == keyword) return i;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyUnicode_Compare(PyTuple_GET_ITEM(function->names, i), keyword) == 0) return i;
    }
    return -1;
}

// Fills bound with borrowed pointers, one per parameter; the caller passes it zeroed, since null
// means "not given yet". For parameters (a, b=5, c=None) called as f(1, c=2), slot 0 takes
// args[0], slot 2 takes args[1 + 0], and slot 1 takes defaults[1 - 1], which is 5.
void bind(const FunctionObject* function, PyObject* const* args, std::size_t given, PyObject* keywords,
          PyObject** bound) {
    const std::size_t count = param_count(function);
    // Surplus positional arguments are not stored, which keeps the writes inside the array; they
    // are reported further down.
    for (std::size_t i = 0; i < given && i < count; ++i) bound[i] = args[i];
    if (keywords != nullptr) {
        const Py_ssize_t keyword_count = PyTuple_GET_SIZE(keywords);
        for (Py_ssize_t k = 0; k < keyword_count; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(keywords, k);
            const Py_ssize_t index = find_param(function, keyword);
            if (index < 0) raise_unexpected_keyword(function, keyword);
            // The slot may have been filled by a positional argument or by an earlier keyword.
            if (bound[index] != nullptr) {
                raise(PyExc_TypeError, "%U() got multiple values for argument '%S'", function->qualname, keyword);
            }
            // In the vectorcall layout the keyword values follow the positional ones in the same
            // array, in the order of the keyword names.
            bound[index] = args[given + static_cast<std::size_t>(k)];
        }
    }
    // Tested after the keywords, so a call that also has an unknown keyword reports the keyword,
    // as CPython does.
    if (given > count) raise_too_many_positional(function, given);
    const std::size_t default_count = static_cast<std::size_t>(PyTuple_GET_SIZE(function->defaults));
    const std::size_t required = count - default_count;
    for (std::size_t i = 0; i < required; ++i) {
        // The first gap is enough to raise; raise_missing scans the slots again to name the
        // others.
        if (bound[i] == nullptr) raise_missing(function, bound, required);
    }
    for (std::size_t i = required; i < count; ++i) {
        // Borrowed from the function's own defaults tuple, so each call that omits the argument
        // gets the same object.
        if (bound[i] == nullptr) bound[i] = PyTuple_GET_ITEM(function->defaults, i - required);
    }
}

// The border between CPython and the C++ body: no exception may pass it, so a failure is turned
// into a set Python error and a null result.
PyObject* call_body(const FunctionObject* function, PyObject* const* args, std::size_t nargsf,
                    PyObject* keywords) noexcept {
    try {
        // Zeroing matters, because bind reads null as an unfilled slot. The fixed size is enough
        // because Params refuses longer lists at compile time.
        PyObject* bound[max_params] = {};
        // nargsf can carry a flag bit beside the count; PyVectorcall_NARGS removes it.
        bind(function, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), keywords, bound);
        // The bound arguments are borrowed from the caller, who holds them for the call.
        Args call_args(bound, function->globals, function->defining_class, function->captured);
        // The body's reference passes to the caller, as the calling convention expects a new one.
        return function->spec->body(call_args).release();
    } catch (...) {
        set_error_from_current_exception(PyExc_RuntimeError);
        return nullptr;
    }
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* keywords) noexcept {
    // A body can reach this function again with no Python frame in between (a
    // property whose getter is one of these functions, say); count the call
    // against the recursion limit, as CPython's own C functions do, so that
    // such a loop ends in RecursionError rather than at the end of the C stack.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = call_body(as_function(self), args, nargsf, keywords);
    // Must follow each successful enter, also when the call failed. call_body is noexcept and
    // reports failure as null, so this line is reached either way.
    Py_LeaveRecursiveCall();
    return result;
}

// --- the type's slots ---

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    FunctionObject* function = as_function(self);
    // An instance of a heap type owns a reference to its type, so the collector has to be told of
    // it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(function->globals);
    Py_VISIT(function->defaults);
    Py_VISIT(function->annotations);
    Py_VISIT(function->defining_class);
    Py_VISIT(function->captured);
    return 0;
}

// Drops the references that can close a cycle, such as the namespace dict that holds this very
// function. The names and texts cannot lead back here and wait for function_dealloc, so the repr
// still has its qualified name after a clear.
int function_clear(PyObject* self) noexcept {
    FunctionObject* function = as_function(self);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->defaults);
    Py_CLEAR(function->annotations);
    Py_CLEAR(function->defining_class);
    Py_CLEAR(function->captured);
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    FunctionObject* function = as_function(self);
    PyTypeObject* type = Py_TYPE(self);
    // Untracking comes first, so that a collection set off by the releases below does not visit a
    // half-dismantled object.
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(function->names);
    Py_CLEAR(function->name);
    Py_CLEAR(function->qualname);
    Py_CLEAR(function->module);
    Py_CLEAR(function->doc);
    Py_CLEAR(function->text_signature);
    // The type is released only after the memory is freed: tp_free is read from it, and this may
    // be its last reference.
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
    // Without an instance, as in Class.method, the function itself is returned; with one, a bound
    // method that puts the instance before the other arguments.
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Pickles by reference: the module and qualified name find the function again.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept { return Py_NewRef(as_function(self)->qualname); }

// Builds an inspect.Signature afresh at each access. Every parameter is positional-or-keyword,
// which matches what bind accepts, and the defaults are the very objects that bind hands out.
PyObject* function_get_signature(PyObject* self, void*) noexcept {
    const FunctionObject* function = as_function(self);
    try {
        Ref inspect = import_module("inspect");
        Ref parameter_type = getattr(inspect, s_Parameter);
        Ref kind = getattr(parameter_type, s_POSITIONAL_OR_KEYWORD);
        Ref parameters = new_list();
        const std::size_t count = param_count(function);
        // Defaults belong to the trailing parameters: with 3 parameters and 1 default, required is
        // 2 and the parameter at index 2 takes defaults[0].
        const std::size_t required = count - static_cast<std::size_t>(PyTuple_GET_SIZE(function->defaults));
        for (std::size_t i = 0; i < count; ++i) {
            PyObject* name = PyTuple_GET_ITEM(function->names, i);
            Ref parameter = i < required ? call(parameter_type, name, kind)
                                         : call(parameter_type, name, kind,
                                                kw(s_default, PyTuple_GET_ITEM(function->defaults, i - required)));
            append(parameters, parameter);
        }
        Ref signature_type = getattr(inspect, s_Signature);
        PyObject* annotation = PyDict_GetItemString(function->annotations, "return");
        // With no annotation the argument is left out, so that Signature uses its own "empty"
        // marker; passing None would state a return type of None.
        if (annotation == nullptr) return call(signature_type, parameters).release();
        return call(signature_type, parameters, kw(s_return_annotation, annotation)).release();
    } catch (...) {
        set_error_from_current_exception(PyExc_RuntimeError);
        return nullptr;
    }
}

// The first entry tells type creation where the vectorcall pointer lies in the object; without it
// the vectorcall flag has no offset to use. The others expose stored fields read-only.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__name__", Py_T_OBJECT_EX, offsetof(FunctionObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(FunctionObject, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(FunctionObject, doc), Py_READONLY, nullptr},
    {"__text_signature__", Py_T_OBJECT_EX, offsetof(FunctionObject, text_signature), Py_READONLY, nullptr},
    {"__annotations__", Py_T_OBJECT_EX, offsetof(FunctionObject, annotations), Py_READONLY, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(FunctionObject, globals), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__signature__", function_get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// tp_call goes through PyVectorcall_Call, so a call with an argument tuple and dict ends in the
// same function_vectorcall and binds by the same rules.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

// Python code cannot instantiate the type, so its objects come from make_function with their
// fields filled. The method-descriptor flag lets the interpreter call a method with the instance
// as first argument without building a bound method, which is sound because function_descr_get
// binds in just that way.
PyType_Spec function_spec = {
    "orvane_sdk.compiled_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_MANAGED_WEAKREF | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

// --- construction ---

std::string default_text(const Default& fallback) {
    switch (fallback.kind) {
        case Default::Kind::None: return "None";
        case Default::Kind::False: return "False";
        case Default::Kind::Int: {
            // snprintf, not std::to_string, whose digit table libstdc++ exports from every library using it.
            char digits[24];
            // The longest value, -9223372036854775808, takes 20 characters and a terminator, which
            // fits in 24.
            std::snprintf(digits, sizeof digits, "%lld", fallback.value);
            return digits;
        }
        case Default::Kind::Required: break;
    }
    return {};
}

// Counterpart of default_text: the two must agree for each kind, or the documented default would
// differ from the one a call receives. Required has no object and gives an empty Ref;
// make_function does not ask for it.
Ref default_object(const Default& fallback) {
    switch (fallback.kind) {
        case Default::Kind::None: return none();
        case Default::Kind::False: return Ref::borrow(Py_False);
        case Default::Kind::Int: return integer(fallback.value);
        case Default::Kind::Required: break;
    }
    return {};
}

}  // namespace

PyTypeObject* new_function_type(PyObject* module) {
    return reinterpret_cast<PyTypeObject*>(check(PyType_FromModuleAndSpec(module, &function_spec, nullptr)));
}

// Prepares the Python objects in Refs first, so an error on the way releases them; once the
// function is allocated, the remaining steps only hand them over. For spec name "get_mm_mapping",
// class name "Phi3VForCausalLMLora" and the parameter self, the qualified name is
// "Phi3VForCausalLMLora.get_mm_mapping", the text signature "(self)", and the doc starts with the
// two joined, followed by " -> MultiModelKeys".
Ref make_function(PyTypeObject* type, const FunctionSpec& spec, PyObject* globals, const char* module_name,
                  const char* class_name, PyObject* captured) {
    std::string parameters;
    Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(spec.params.size())));
    Ref defaults = new_list();
    for (std::size_t i = 0; i < spec.params.size(); ++i) {
        const Param& param = spec.params[i];
        // Interned so that the identity pass of find_param succeeds for keywords written in
        // source. The tuple takes over the new reference.
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), check(PyUnicode_InternFromString(param.name)));
        if (i > 0) parameters += ", ";
        parameters += param.name;
        if (param.fallback.kind != Default::Kind::Required) {
            parameters.append("=").append(default_text(param.fallback));
            append(defaults, default_object(param.fallback));
        } else if (PyList_GET_SIZE(defaults.get()) > 0) {
            // Only the number of defaults is stored, not their positions, so a gap would make bind
            // pair them with the wrong parameters.
            raise(PyExc_SystemError, "%s: parameter without default follows default", spec.name);
        }
    }
    std::string qualname;
    if (class_name != nullptr) qualname.append(class_name).append(".");
    qualname.append(spec.name);
    std::string signature;
    signature.append("(").append(parameters).append(")");
    // Copied before the return annotation is appended: the text signature holds only the parameter
    // list, while the doc also shows the arrow.
    const std::string text_signature_text = signature;
    Ref annotations = new_dict();
    if (spec.return_annotation != nullptr) {
        check(PyDict_SetItemString(annotations.get(), "return", text(spec.return_annotation).get()));
        signature.append(" -> ").append(spec.return_annotation);
    }
    std::string doc = qualname;
    doc.append(signature);
    if (spec.doc_tail != nullptr) doc.append("\n").append(spec.doc_tail);
    Ref defaults_tuple = Ref::steal(PyList_AsTuple(defaults.get()));
    Ref name = Ref::steal(PyUnicode_InternFromString(spec.name));
    Ref qualified_name = text(qualname);
    Ref module = Ref::steal(PyUnicode_InternFromString(module_name));
    Ref doc_text = text(doc);
    Ref text_signature = text(text_signature_text);
    // A tuple even when nothing is captured, since Args::captured reads it with an unchecked tuple
    // macro; a body must keep to the positions it was given.
    Ref captured_tuple = captured != nullptr ? Ref::steal(PySequence_Tuple(captured)) : tuple();

    // The allocation leaves the fields below uninitialised, so each must be set before the object
    // is tracked.
    FunctionObject* function = PyObject_GC_New(FunctionObject, type);
    if (function == nullptr) raise();
    function->vectorcall = function_vectorcall;
    function->spec = &spec;
    function->globals = Py_NewRef(globals);
    function->names = names.release();
    function->defaults = defaults_tuple.release();
    function->name = name.release();
    function->qualname = qualified_name.release();
    function->module = module.release();
    function->doc = doc_text.release();
    function->text_signature = text_signature.release();
    function->annotations = annotations.release();
    function->defining_class = nullptr;
    function->captured = captured_tuple.release();
    // Last on purpose: from here on a collection may call function_traverse, which reads the
    // fields.
    PyObject_GC_Track(function);
    return Ref::steal(reinterpret_cast<PyObject*>(function));
}

// Expects a function made here, as the cast is unchecked. The old value may be null, and the new
// one is stored before the old is released. Class and method then refer to each other, a cycle
// that function_traverse makes visible to the collector.
void set_defining_class(Handle function, Handle cls) {
    Py_XSETREF(as_function(function.ptr)->defining_class, Py_NewRef(cls.ptr));
}

bool is_function_of(Handle object, const FunctionSpec& spec) {
    // Every module's function type has this library's dealloc; only its functions point at this library's specs.
    const bool function = Py_TYPE(object.ptr)->tp_dealloc == function_dealloc;
    // The type test must come first, since the cast is valid only for this library's objects.
    // Specs are compared by address, so two with equal contents still count as different.
    return function && as_function(object.ptr)->spec == &spec;
}

// Looser than is_function_of: two specs that share one body both match, whatever their names or
// defaults.
bool has_body(Handle object, Body body) {
    const bool function = Py_TYPE(object.ptr)->tp_dealloc == function_dealloc;
    return function && as_function(object.ptr)->spec->body == body;
}

}  // namespace pyapi
