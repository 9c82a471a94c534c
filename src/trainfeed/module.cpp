// trainfeed, `orvane_sdk.fast.train.trainfeed`: its load steps in order.
#include "pyapi/module.hpp"
#include "feed/dataset.hpp"
#include "feed/module.hpp"
#include "trainfeed/collator.hpp"
#include "trainfeed/dataset.hpp"
#include "trainfeed/encoders.hpp"

namespace trainfeed {

using namespace pyapi;

namespace {

void load(const Module& module) {
    feed::import_dependencies(module);

    // The names defined here are also what get_encoder and is_qwen_processor look up when called,
    // so renaming an encoder or selector means changing its lookup too.
    module.def(feed::load_dataset);
    module.def(default_encoder);
    module.def(default_image_encoder);
    module.def(qwen_vl_encoder);
    module.def(get_encoder);
    feed::define_collator_class(module, {collator_init, torch_call});
    module.def(detect_processor_type);
    feed::define_dataset_class(
        module, {add_image_placeholder, format_messages_for_template, dataset_getitem, get_sample_by_index});
    module.def(render_training_chat);
}

// Built during static initialization, so it exists before Python calls the init function below.
ModuleFrame frame("trainfeed", "orvane_sdk.fast.train.trainfeed", load);

}  // namespace

}  // namespace trainfeed

// Python finds this symbol from the last part of the module's name, so the two must match.
PyMODINIT_FUNC PyInit_trainfeed() { return trainfeed::frame.init(); }
