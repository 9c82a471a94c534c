#include "feed/encoders.hpp"

#include <cstdint>

#include "feed/advice.hpp"
#include "feed/names.hpp"
#include "feed/python_calls.hpp"
#include "pyapi/notes.hpp"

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
// is file-local storage, like everything a module keeps (pyapi/module.hpp).
int assertions = -1;

// True unless the interpreter runs optimised (its `__debug__` is false).
bool assertions_enabled() {
    if (assertions < 0) {
        PyObject* flags = PySys_GetObject("flags");  // borrowed
        if (flags == nullptr) raise(PyExc_RuntimeError, "lost sys.flags");
        Ref optimize = getattr(flags, s_optimize);
        assertions = truthy(optimize) ? 0 : 1;
    }
    return assertions == 1;
}

// `assert processor is None, "Processor is not supported for default encoder: {}"`.
void check_no_processor(Handle processor) {
    if (!is_none(processor)) fail_with_value("Processor is not supported for default encoder: ", processor);
}

// `assert "prompt" in values, "Prompts are not found in the values: {}"`.
void check_prompt(Handle values) { check_key(values, s_prompt, "Prompts are not found in the values: "); }

// `fast_batch(tokenizer, prompt, cache, pad_id, max_length)` (feed/python_calls.hpp): the tokenizer call's
// batch built without its Python conversion, or nothing when that is not certain to be the same. Only a list
// of prompts can take it.
Ref fast_batch(Handle tokenizer, Handle prompt, Handle cache, Handle pad_id, Handle max_length) {
    if (!PyList_CheckExact(prompt.ptr)) return {};
    Ref batch = call(python_calls::fast_batch(), tokenizer, prompt, cache, pad_id, max_length);
    if (is_none(batch)) return {};
    return batch;
}

// The id the collate step pads with for a tokenizer without a pad token: its eos id, as the trainers pad
// by default. Nothing when it has a pad token (the call pads) or has no eos token either (the call raises).
Ref eos_padding(Handle tokenizer) {
    Ref pad_token_id = getattr_optional(tokenizer, s_pad_token_id);
    if (!pad_token_id || !is_none(pad_token_id)) return {};
    Ref eos_token_id = getattr_optional(tokenizer, s_eos_token_id);
    if (!eos_token_id || is_none(eos_token_id)) return {};
    return eos_token_id;
}

// `in_collate_step` pads the batch of a tokenizer without a pad token with its eos id (`padded_call`);
// the encoder called by itself is the call, which raises for such a tokenizer.
Ref encode_text_from(Handle tokenizer, Handle processor, Handle values, const CollateOptions& options,
                     bool in_collate_step) {
    if (assertions_enabled()) {
        check_no_processor(processor);
        check_prompt(values);
    }
    Ref prompt = getitem(values, s_prompt);
    Ref max_length = truncation_length(tokenizer);
    Handle cache = options.cache ? Handle(options.cache) : Handle(Py_None);
    // The fast path raises what the call raises, so both get the same notes.
    return noting(
        [&] {
            Ref eos = in_collate_step ? eos_padding(tokenizer) : Ref{};
            Handle pad_id = eos ? Handle(eos) : Handle(Py_None);
            if (options.tokens != CollateOptions::Tokens::call) {
                if (Ref batch = fast_batch(tokenizer, prompt, cache, pad_id, max_length)) return batch;
            }
            if (eos) return call(python_calls::padded_call(), tokenizer, prompt, max_length, eos);
            return call(tokenizer, prompt, kw(s_return_tensors, s_pt), kw(s_max_length, max_length),
                        kw(s_truncation, Py_True), kw(s_padding, Py_True));
        },
        [&](Handle error) { return tokenizer_call_note(error, tokenizer); });
}

}  // namespace

Ref truncation_length(Handle tokenizer) {
    Ref max_length = getattr(tokenizer, s_model_max_length);
    if (!PyLong_Check(max_length.get())) return max_length;
    // The int's own value (an int subclass runs no code here): only a positive value beyond size_t changes.
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(max_length.get(), &overflow);
    if (overflow <= 0) return max_length;
    PyLong_AsSize_t(max_length.get());
    if (!PyErr_Occurred()) return max_length;
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) raise();
    PyErr_Clear();
    return Ref::steal(PyLong_FromSize_t(SIZE_MAX));
}

void check_image_values(Handle processor, Handle values, const char* missing_processor_message) {
    if (!assertions_enabled()) return;
    if (is_none(processor)) raise(PyExc_AssertionError, "%s", missing_processor_message);
    check_key(values, s_images, "Images are not found in the values: ");
    check_prompt(values);
}

Ref encode_text(const Args& args) {
    constexpr auto& p = encoder_params;
    return encode_text_from(args[p["tokenizer"]], args[p["processor"]], args[p["values"]], CollateOptions{}, false);
}

Ref encode_batch(Handle encoder, Handle tokenizer, Handle processor, Handle values, const CollateOptions& options) {
    if (has_body(encoder, encode_text)) return encode_text_from(tokenizer, processor, values, options, true);
    return call(encoder, tokenizer, processor, values);
}

Ref call_processor(Handle tokenizer, Handle processor, Handle prompt, Handle images) {
    Ref max_length = truncation_length(tokenizer);
    Ref cut = call(python_calls::picture_cut_note(), processor, prompt, images, max_length);
    // A cut picture fails as the call fails, with the note; a call that cuts it without failing is refused.
    Ref batch = noting(
        [&] {
            return call(processor, kw(s_text, prompt), kw(s_images, images), kw(s_return_tensors, s_pt),
                        kw(s_max_length, max_length), kw(s_truncation, Py_True), kw(s_padding, Py_True));
        },
        [&](Handle error) {
            if (!is_none(cut)) return Ref::borrow(cut.get());
            Ref own_tokenizer = getattr_optional(processor, s_tokenizer);
            return tokenizer_call_note(error, own_tokenizer ? Handle(own_tokenizer) : Handle(nullptr));
        });
    if (!is_none(cut)) call(python_calls::refuse_picture_cut(), cut);
    return batch;
}

}  // namespace feed
