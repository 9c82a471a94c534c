/*
 * Sets up a completion-only collator and turns a list of examples into a batch. Construction runs
 * the shared set-up, records the processor type and encodes the response template. A call gathers
 * the example fields, picks the encoder through get_encoder and hands both to collate_batch,
 * together with a Masking policy that finds where the response template starts in a row.
 */
#include "trainfeed/collator.hpp"

#include "feed/collator.hpp"
#include "feed/masking.hpp"
#include "feed/names.hpp"
#include "pyapi/ops.hpp"
#include "trainfeed/names.hpp"

namespace trainfeed {

using namespace pyapi;
using namespace feed;

namespace {

Ref collator_init_body(const Args& args) {
    Handle self = args[collator_init_params["self"]], processor = args[collator_init_params["processor"]];
    init_base_collator(args);
    // A missing or otherwise falsy processor is recorded as "default" without calling the
    // detector.
    Ref processor_type =
        truthy(processor) ? call(args.lookup(s_detect_processor_type), processor) : Ref::borrow(s_default.get());
    setattr(self, s_processor_type, processor_type);
    encode_response_template(self);
    return none();
}

// trainfeed masks no padding and searches inside `torch_call`, on the
// unmasked labels; its warning shows the row of "input_ids" decoded, padding
// included.
class Masking final : public MaskingPolicy {
public:
    using MaskingPolicy::MaskingPolicy;

    Ref search(Handle batch, Py_ssize_t row) const override {
        Handle self = collator();
        Ref labels = getitem(batch, s_labels);
        Ref ids = getattr(self, s_response_token_ids);
        // The search runs on the device that holds the labels. An empty Ref means the template is
        // absent from the row, which then gets a warning and Python None as its start.
        Ref start =
            find_template_start(args().lookup(s_torch), getitem(labels, integer(row)), ids, getattr(labels, s_device));
        if (start) return start;
        warn_missing(batch, row, labels);
        return none();
    }

    // The labels argument is ignored: the text comes from input_ids, so it shows the row whatever
    // the labels hold.
    void warn_missing(Handle batch, Py_ssize_t row, Handle) const override {
        Handle self = collator();
        Ref input_row = getitem(getitem(batch, s_input_ids), integer(row));
        Ref decoded = call_method(getattr(self, s_tokenizer), s_decode, input_row);
        warn_missing_template(args(), getattr(self, s_response_template), decoded);
    }
};

Ref torch_call_body(const Args& args) {
    Handle self = args[torch_call_params["self"]], examples = args[torch_call_params["examples"]];
    Fields fields = gather_fields(examples);

    Ref tokenizer = getattr(self, s_tokenizer);
    Ref processor = getattr(self, s_processor);
    Ref encoder = call(args.lookup(s_get_encoder), processor, tokenizer);
    Masking masking(args, self);
    return collate_batch(masking, encoder, examples, fields);
}

}  // namespace

const FunctionSpec collator_init = collator_init_method(collator_init_body);
const FunctionSpec torch_call = torch_call_method(torch_call_body);

}  // namespace trainfeed
