/*
 * Gathers the bases and body of a class and turns them into a Python class object. The chained
 * calls only store their entries; create() then picks the metaclass, fills the namespace, calls
 * the metaclass and binds the result under the class name. Methods become function objects as they
 * are added, before the class exists, so their class is recorded at the end.
 */
#include "classes.hpp"

namespace pyapi {

namespace {

const Name s_prepare{"__prepare__"};

// The most derived metaclass of the bases, as `__build_class__` computes it.
PyTypeObject* metaclass_of(PyObject* bases) {
    PyTypeObject* winner = PyTuple_GET_SIZE(bases) > 0 ? Py_TYPE(PyTuple_GET_ITEM(bases, 0)) : &PyType_Type;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        // The winner moves only towards a more derived metaclass: with type first and ABCMeta
        // second, it starts as type and is replaced at the second base.
        if (PyType_IsSubtype(winner, candidate)) continue;
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        raise(PyExc_TypeError,
              "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
              "metaclasses of all its bases");
    }
    return winner;
}

}  // namespace

ClassBuilder& ClassBuilder::base(Ref cls) {
    bases_.push_back(std::move(cls));
    return *this;
}

ClassBuilder& ClassBuilder::attribute(const char* name, Ref value) {
    body_.emplace_back(name, std::move(value));
    return *this;
}

ClassBuilder& ClassBuilder::method(const FunctionSpec& spec) {
    body_.emplace_back(spec.name, module_.function(spec, name_));
    // Growth of body_ moves the Ref, not the Python object, so this pointer stays valid while the
    // builder lives.
    methods_.push_back(body_.back().second.get());
    return *this;
}

Ref ClassBuilder::create() {
    Ref bases = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(bases_.size())));
    for (std::size_t i = 0; i < bases_.size(); ++i) {
        // PyTuple_SET_ITEM steals a reference, so a copy is handed over and bases_ keeps its own.
        PyTuple_SET_ITEM(bases.get(), static_cast<Py_ssize_t>(i), bases_[i].copy().release());
    }
    Ref name = text(name_);
    PyObject* metaclass = reinterpret_cast<PyObject*>(metaclass_of(bases.get()));
    Ref prepare = getattr_optional(metaclass, s_prepare);
    Ref namespace_ = prepare ? call(prepare, name, bases) : new_dict();
    setitem(namespace_, text("__module__"), text(module_.qualified_name()));
    setitem(namespace_, text("__qualname__"), name);
    for (const auto& [member_name, value] : body_) setitem(namespace_, text(member_name), value);
    Ref cls = call(metaclass, name, bases, namespace_);
    for (PyObject* method : methods_) set_defining_class(method, cls);
    module_.bind(name_, cls);
    return cls;
}

Ref super(Handle cls, Handle instance) { return call(reinterpret_cast<PyObject*>(&PySuper_Type), cls, instance); }

}  // namespace pyapi
