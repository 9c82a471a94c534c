// trainfeed2, `orvane_sdk.fast.train.trainfeed2`: its load steps in order.
#include "pyapi/module.hpp"
#include "feed/dataset.hpp"
#include "feed/module.hpp"
#include "trainfeed2/collator.hpp"
#include "trainfeed2/dataset.hpp"
#include "trainfeed2/encoders.hpp"

namespace trainfeed2 {

using namespace pyapi;

namespace {

void load(const Module& module) {
    feed::import_dependencies(module);
    // The collator and get_sample_by_index need this name when a processor is set, to extract a
    // conversation's images.
    module.import_from("orvane_sdk.fast.multimodal.vision", "process_vision_info");

    module.def(feed::load_dataset);
    module.def(text_only_encoder);
    module.def(multimodal_encoder);
    // The start search is a method of its own because the collator calls it by name on itself;
    // searching inline is allowed only while that method is still this one.
    feed::define_collator_class(module, {collator_init, detect_response_template_start_idx, torch_call});
    feed::define_dataset_class(module, {dataset_getitem, get_sample_by_index});
    // Appears in Python as the module-level function _render_chat, taking the owner as an
    // argument.
    module.def(render_training_chat);
}

ModuleFrame frame("trainfeed2", "orvane_sdk.fast.train.trainfeed2", load);

}  // namespace

}  // namespace trainfeed2

PyMODINIT_FUNC PyInit_trainfeed2() { return trainfeed2::frame.init(); }
