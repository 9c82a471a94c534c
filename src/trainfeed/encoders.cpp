/*
 * Turns a prompt and its images into model inputs, and picks the encoder that does so. Both image
 * encoders go through encode_images, which checks the values, flattens the images and calls the
 * processor, with a hook that can add a note when either of the last two steps fails. get_encoder
 * chooses by the processor's type and returns an encoder looked up by name at call time;
 * is_qwen_processor reaches detect_processor_type the same way.
 */
#include "trainfeed/encoders.hpp"

#include "feed/advice.hpp"
#include "feed/encoders.hpp"
#include "feed/names.hpp"
#include "pyapi/notes.hpp"
#include "trainfeed/names.hpp"

namespace trainfeed {

using namespace pyapi;
using namespace feed;

namespace {

// `[image for entry in values["images"] for image in entry if image is not None]`.
Ref flat_images(Handle values) {
    // Order is kept across entries: [[a, None], [b]] gives [a, b], and entries holding only None
    // give an empty list.
    Ref images = new_list();
    for_each(getitem(values, s_images), [&](Handle entry) {
        for_each(entry, [&](Handle image) {
            if (!is_none(image)) append(images, image);
        });
    });
    return images;
}

// A tokenizer given as `processor=`: its text rows carry no images to flatten.
Ref tokenizer_as_processor_note(Handle error, Handle processor) {
    // An empty Ref means no note. The error type is tested first, so transformers is imported only
    // for a TypeError.
    if (!raised(error, PyExc_TypeError)) return {};
    if (!isinstance(processor, import_from("transformers", "PreTrainedTokenizerBase"))) return {};
    return text(
        "processor= takes a multimodal processor and this is a tokenizer: for a text model pass it as the tokenizer "
        "alone and leave processor=None.");
}

// Checks, then the processor called on the prompts and the flattened images.
Ref encode_images(const Args& args, const char* missing_processor_message) {
    constexpr auto& p = encoder_params;
    Handle tokenizer = args[p["tokenizer"]], processor = args[p["processor"]], values = args[p["values"]];
    check_image_values(processor, values, missing_processor_message);
    Ref images = noting([&] { return flat_images(values); },
                        [&](Handle error) { return tokenizer_as_processor_note(error, processor); });
    Ref prompt = getitem(values, s_prompt);
    return noting([&] { return call_processor(tokenizer, processor, prompt, images); },
                  [&](Handle error) { return markers_unread_note(error, processor, prompt, images); });
}

Ref default_image_encoder_body(const Args& args) {
    Ref result = encode_images(args, "Processor is required for default image encoder");
    // Some processors add a leading batch dimension to 6-D pixel values; drop it.
    if (contains(result, s_pixel_values) && len(getattr(getitem(result, s_pixel_values), s_shape)) > 5) {
        // A shape of (1, 2, 5, 3, 336, 336) becomes (2, 5, 3, 336, 336); squeeze(0) leaves a first
        // dimension other than 1 alone. The image sizes lose the same dimension to stay in step,
        // and are read without a contains test, so 6-D pixel values must come with them.
        setitem(result, s_pixel_values, call_method(getitem(result, s_pixel_values), s_squeeze, integer(0)));
        setitem(result, s_image_sizes, call_method(getitem(result, s_image_sizes), s_squeeze, integer(0)));
    }
    return result;
}

Ref qwen_vl_encoder_body(const Args& args) { return encode_images(args, "Processor is required for qwen vl encoder"); }

constexpr Params get_encoder_params{"processor", "tokenizer"};

Ref get_encoder_body(const Args& args) {
    Handle processor = args[get_encoder_params["processor"]];
    // None has to be tested first: it is no Qwen2_5_VLProcessor, so it would fall through to the
    // image encoder, which needs a processor.
    if (is_none(processor)) return args.lookup(s_default_encoder);
    if (isinstance(processor, args.lookup(s_Qwen2_5_VLProcessor))) return args.lookup(s_qwen_vl_encoder);
    return args.lookup(s_default_image_encoder);
}

constexpr Params detect_processor_type_params{"processor"};

Ref detect_processor_type_body(const Args& args) {
    Handle processor = args[detect_processor_type_params["processor"]];
    // None is not an instance either, so it yields "default" like every other kind of processor.
    const bool qwen = isinstance(processor, args.lookup(s_Qwen2_5_VLProcessor));
    return Ref::borrow(qwen ? s_qwen2_5_vl.get() : s_default.get());
}

}  // namespace

bool is_qwen_processor(const Args& args, Handle processor) {
    Ref kind = call(args.lookup(s_detect_processor_type), processor);
    return equal(kind, s_qwen2_5_vl);
}

// The three encoders share encoder_params, so a caller can use whichever one get_encoder returns
// without knowing which it got.
const FunctionSpec default_encoder{"default_encoder", encoder_params, encode_text};
const FunctionSpec default_image_encoder{"default_image_encoder", encoder_params, default_image_encoder_body};
const FunctionSpec qwen_vl_encoder{"qwen_vl_encoder", encoder_params, qwen_vl_encoder_body};
const FunctionSpec get_encoder{"get_encoder", get_encoder_params, get_encoder_body};
const FunctionSpec detect_processor_type{"detect_processor_type", detect_processor_type_params,
                                         detect_processor_type_body};

}  // namespace trainfeed
