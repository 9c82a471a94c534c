/*
 * Calls the tokenizer or the processor on a batch's prompts with the same padding, truncation and
 * tensor options. Both take the length limit from the tokenizer's `model_max_length`, read anew
 * for each call.
 */
#include "feed/text_encoder.hpp"

#include "feed/checks.hpp"
#include "feed/names.hpp"

namespace feed {

using namespace pyapi;

Ref encode_text(const Args& args) {
    constexpr auto& p = encoder_params;
    Handle tokenizer = args[p["tokenizer"]], processor = args[p["processor"]], values = args[p["values"]];
    // The argument checks are skipped when assertions are disabled, so nothing below may depend on
    // them having run.
    if (assertions_enabled()) {
        check_no_processor(processor);
        check_prompt(values);
    }
    Ref prompt = getitem(values, s_prompt);
    Ref max_length = getattr(tokenizer, s_model_max_length);
    return call(tokenizer, prompt, kw(s_return_tensors, s_pt), kw(s_max_length, max_length), kw(s_truncation, Py_True),
                kw(s_padding, Py_True));
}

Ref call_processor(Handle tokenizer, Handle processor, Handle prompt, Handle images) {
    Ref max_length = getattr(tokenizer, s_model_max_length);
    return call(processor, kw(s_text, prompt), kw(s_images, images), kw(s_return_tensors, s_pt),
                kw(s_max_length, max_length), kw(s_truncation, Py_True), kw(s_padding, Py_True));
}

}  // namespace feed
