#include "feed/checks.hpp"

#include "feed/names.hpp"

namespace feed {

using namespace pyapi;

namespace {

// Raises AssertionError(prefix + format(value)), as an f-string message would read.
[[noreturn]] void fail_with_value(const char* prefix, Handle value) {
    Ref shown = Ref::steal(PyObject_Format(value.ptr, nullptr));
    Ref message = add(text(prefix), shown);
    PyErr_SetObject(PyExc_AssertionError, message.get());
    raise();
}

void check_key(Handle values, const Name& key, const char* prefix) {
    if (!contains(values, key)) fail_with_value(prefix, values);
}

// 1 when assertions run, 0 when not, -1 until read. The optimisation level is
// fixed for the process (the modules load into one interpreter only), so this
// is file-local storage rather than module state.
int assertions = -1;

}  // namespace

bool assertions_enabled() {
    if (assertions < 0) {
        PyObject* flags = PySys_GetObject("flags");  // borrowed
        if (flags == nullptr) raise(PyExc_RuntimeError, "lost sys.flags");
        Ref optimize = getattr(flags, s_optimize);
        assertions = truthy(optimize) ? 0 : 1;
    }
    return assertions == 1;
}

void check_no_processor(Handle processor) {
    if (!is_none(processor)) fail_with_value("Processor is not supported for default encoder: ", processor);
}

void check_prompt(Handle values) { check_key(values, s_prompt, "Prompts are not found in the values: "); }

void check_image_values(Handle processor, Handle values, const char* missing_processor_message) {
    if (!assertions_enabled()) return;
    if (is_none(processor)) raise(PyExc_AssertionError, "%s", missing_processor_message);
    check_key(values, s_images, "Images are not found in the values: ");
    check_prompt(values);
}

}  // namespace feed
