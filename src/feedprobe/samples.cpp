/*
 * Turns two constant conversations into Python rows, and rows into chat records. sample_rows
 * builds the dictionaries, dummy_preprocessor converts one of them, and text_samples and
 * image_samples chain the two with the image flag fixed. The chaining goes through names looked up
 * at call time rather than direct C++ calls. Objects are built anew on each call, so a caller that
 * changes a row or an image does not affect the next one.
 */
#include "feedprobe/samples.hpp"

#include "feedprobe/names.hpp"
#include "pyapi/ops.hpp"

namespace feedprobe {

using namespace pyapi;

namespace {

// These arrays have static storage, so the spans handed out by conversations() stay valid for the
// life of the program.
constexpr Turn sky[] = {
    {"user", "What colour is the sky on a clear day?"},
    {"assistant", "On a clear day the sky is blue."},
};
constexpr Turn sum[] = {
    {"system", "Answer in one short sentence."},
    {"user", "What is two plus two?"},
    {"assistant", "Two plus two makes four."},
};
// This order is the order of the rows and of the records made from them.
constexpr std::span<const Turn> all_conversations[] = {sky, sum};

// What dummy_preprocessor does, written as the recipe a user would write.
constexpr const char* source =
    "from orvane_sdk.dto.model import Message, ModelChatInput, Role\n"
    "\n"
    "\n"
    "def dummy_preprocessor(x):\n"
    "    messages = [Message(role=Role(msg[\"role\"]), content=msg[\"content\"]) for msg in x[\"messages\"]]\n"
    "    images = x.get(\"images\", None)\n"
    "    if images:\n"
    "        images = [[image for image in inner if image is not None] for inner in images]\n"
    "    return ModelChatInput(messages=messages, images=images)\n";

// `Image.new("RGB", (224, 224), (255, 0, 0))`.
Ref red_image(const Args& args) {
    return call_method(args.lookup(s_Image), s_new, s_RGB, tuple(integer(224), integer(224)),
                       tuple(integer(255), integer(0), integer(0)));
}

constexpr Params sample_rows_params{Param{"images", default_false}};

Ref sample_rows_body(const Args& args) {
    const bool images = truthy(args[sample_rows_params["images"]]);
    Ref rows = new_list();
    for (std::span<const Turn> conversation : all_conversations) {
        Ref messages = new_list();
        for (const Turn& turn : conversation) {
            append(messages, dict_of({{s_role, text(turn.role)}, {s_content, text(turn.content)}}));
        }
        Ref row = dict_of({{s_messages, messages}});
        // The outer list holds image groups and the inner one the images of a group, so a row gets
        // [[image]]. Without images the key is left out altogether, not set to None.
        if (images) setitem(row, s_images, list_of({list_of({red_image(args)})}));
        append(rows, row);
    }
    return rows;
}

constexpr Params dummy_preprocessor_params{"x"};

// The Python text in source states the same steps for the recipe; a change to one has to be made
// in the other, or the saved recipe will act differently from this function.
Ref dummy_preprocessor_body(const Args& args) {
    Handle x = args[dummy_preprocessor_params["x"]];
    Ref messages = new_list();
    for_each(getitem(x, s_messages), [&](Handle msg) {
        Ref role = call(args.lookup(s_Role), getitem(msg, s_role));
        append(messages, call(args.lookup(s_Message), kw(s_role, role), kw(s_content, getitem(msg, s_content))));
    });
    // get with a default accepts rows that have no images key; None then goes on to
    // ModelChatInput.
    Ref images = call_method(x, s_get, s_images, Py_None);
    // None and an empty list are both false and are passed on unchanged.
    if (truthy(images)) {
        Ref kept = new_list();
        for_each(images, [&](Handle inner) {
            Ref present = new_list();
            for_each(inner, [&](Handle image) {
                // Only the missing images are dropped; a group stays even when nothing is left in
                // it, so [[a, None], [None]] becomes [[a], []] and group positions hold.
                if (!is_none(image)) append(present, image);
            });
            append(kept, present);
        });
        images = std::move(kept);
    }
    return call(args.lookup(s_ModelChatInput), kw(s_messages, messages), kw(s_images, images));
}

// `[dummy_preprocessor(row) for row in sample_rows(images)]`.
Ref samples(const Args& args, Handle images) {
    // Rows are converted one at a time and in order, so record i comes from conversation i.
    Ref records = new_list();
    for_each(call(args.lookup(s_sample_rows), images),
             [&](Handle row) { append(records, call(args.lookup(s_dummy_preprocessor), row)); });
    return records;
}

constexpr Params<0> no_params{};

Ref text_samples_body(const Args& args) { return samples(args, Py_False); }
Ref image_samples_body(const Args& args) { return samples(args, Py_True); }
Ref preprocessor_source_body(const Args&) { return text(source); }

}  // namespace

std::span<const std::span<const Turn>> conversations() { return all_conversations; }

const FunctionSpec sample_rows{"sample_rows", sample_rows_params, sample_rows_body, "list[dict[str, Any]]",
                               "The two sample conversations as dataset rows, with one red image each if asked."};
// The name object comes from a header included above, so it is initialised before this definition
// reads it.
const FunctionSpec dummy_preprocessor{s_dummy_preprocessor.text(), dummy_preprocessor_params, dummy_preprocessor_body,
                                      "ModelChatInput", "The example preprocessor: one sample row as a chat record."};
const FunctionSpec text_samples{"text_samples", no_params, text_samples_body, "list[ModelChatInput]",
                                "The two text conversations as fresh chat records."};
const FunctionSpec image_samples{"image_samples", no_params, image_samples_body, "list[ModelChatInput]",
                                 "The two conversations with one fresh red 224 x 224 RGB image each."};
const FunctionSpec preprocessor_source{"preprocessor_source", no_params, preprocessor_source_body, "str",
                                       "The source text of dummy_preprocessor, as a recipe's code.py holds it."};

}  // namespace feedprobe
