// The `with` statement: `with manager as value: body(value)`.
#pragma once

#include "ops.hpp"

namespace pyapi {

// A context entered: what `__enter__` returned and the `__exit__` to call.
struct Context {
    // Looks up `__enter__` and `__exit__` (TypeError without them) and calls `__enter__`.
    static Context enter(Handle manager);
    // `__exit__(None, None, None)`.
    void exit() const;
    // In a handler of the body's PythonError: `__exit__` with that exception.
    // Raises it again unless `__exit__` suppresses it; then raises what using
    // the unbound `target` would, as the body's variable was never bound.
    [[noreturn]] void exit_after_error(const char* target) const;

    Ref exit_method;
    Ref value;
};

// Runs `body` inside the context of `manager`; `__exit__` sees any exception the
// body raises and may suppress it, in which case `target` (the variable the body
// was to bind) is left unbound, as in Python.
template <class Body>
Ref with(Handle manager, const char* target, Body&& body) {
    const Context context = Context::enter(manager);
    Ref result;
    try {
        result = body(Handle(context.value));
    } catch (const PythonError&) {
        context.exit_after_error(target);
    }
    context.exit();
    return result;
}

}  // namespace pyapi
