// Module A, `orvane_sdk.fast.train.trainfeed`: its load steps in order.
#include "feed/dependencies.hpp"
#include "feed/loading.hpp"
#include "feed/names.hpp"
#include "pyapi/classes.hpp"
#include "pyapi/module.hpp"
#include "trainfeed/collator.hpp"
#include "trainfeed/dataset.hpp"
#include "trainfeed/encoders.hpp"
#include "trainfeed/names.hpp"

namespace trainfeed {

using namespace pyapi;

namespace {

void load(const Module& module) {
    feed::import_dependencies(module);

    module.def(feed::load_dataset);
    module.def(default_encoder);
    module.def(default_image_encoder);
    module.def(qwen_vl_encoder);
    module.def(get_encoder);
    ClassBuilder(module, "OrvaneDataCollator")
        .base(module.lookup(feed::s_DataCollatorForCompletionOnlyLM))
        .method(collator_init)
        .method(torch_call)
        .create();
    module.def(detect_processor_type);
    ClassBuilder(module, "OrvaneDataset")
        .base(module.lookup(feed::s_Dataset))
        .method(feed::dataset_init)
        .method(feed::dataset_len)
        .method(add_image_placeholder)
        .method(format_messages_for_template)
        .method(dataset_getitem)
        .method(get_sample_by_index)
        .create();
}

ModuleFrame frame("trainfeed", "orvane_sdk.fast.train.trainfeed", load);

}  // namespace

}  // namespace trainfeed

PyMODINIT_FUNC PyInit_trainfeed() { return trainfeed::frame.init(); }
