/*
 * Encodes a prompt either as text alone or together with images, depending on whether the caller
 * has a processor. Callers pick an encoder with choose_encoder, then call it with a tokenizer, a
 * processor and a dict of values.
 */
#include "trainfeed2/encoders.hpp"

#include "feed/encoders.hpp"
#include "feed/names.hpp"
#include "trainfeed2/names.hpp"

namespace trainfeed2 {

using namespace pyapi;
using namespace feed;

namespace {

// Checks, then the processor called on the prompt and the images as given.
Ref multimodal_encoder_body(const Args& args) {
    constexpr auto& p = encoder_params;
    Handle tokenizer = args[p["tokenizer"]], processor = args[p["processor"]], values = args[p["values"]];
    // Runs before the values are read, so a failed check is reported ahead of a missing prompt or
    // images key.
    check_image_values(processor, values, "Processor is required for qwen vl encoder");
    Ref prompt = getitem(values, s_prompt);
    Ref images = getitem(values, s_images);
    return call_processor(tokenizer, processor, prompt, images);
}

}  // namespace

Ref choose_encoder(const Args& args, Handle processor) {
    return args.lookup(is_none(processor) ? s_text_only_encoder : s_multimodal_encoder);
}

Ref image_input(const Args& args, Handle messages) {
    // Only element 0 of the result is kept; the rest is dropped.
    return getitem(call(args.lookup(s_process_vision_info), messages), integer(0));
}

const FunctionSpec text_only_encoder{"text_only_encoder", encoder_params, encode_text};
const FunctionSpec multimodal_encoder{"multimodal_encoder", encoder_params, multimodal_encoder_body};

}  // namespace trainfeed2
