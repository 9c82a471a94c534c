// Module A, `orvane_sdk.fast.train.trainfeed`: its load steps in order.
#include "feed/loading.hpp"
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
    module.import_from("torch.utils.data", "Dataset");
    module.import_from("orvane_sdk.dto.model", "ModelChatInput");
    module.import_from("trl", "DataCollatorForCompletionOnlyLM");
    module.import_from("datasets", "load_from_disk");
    module.import_from("orvane_sdk.utils.model", "detect_response_template");
    module.import("os", "os");
    module.import("json", "json");
    module.import_from("orvane_sdk.fast.inspect", "load_code_from_string");
    module.import("torch", "torch");
    module.import_from("rich", "print");
    module.import_from("transformers", "Qwen2_5_VLProcessor");
    module.import("warnings", "warnings");

    module.def(feed::load_dataset);
    module.def(default_encoder);
    module.def(default_image_encoder);
    module.def(qwen_vl_encoder);
    module.def(get_encoder);
    ClassBuilder(module, "OrvaneDataCollator")
        .base(module.lookup(s_DataCollatorForCompletionOnlyLM))
        .method(collator_init)
        .method(torch_call)
        .create();
    module.def(detect_processor_type);
    ClassBuilder(module, "OrvaneDataset")
        .base(module.lookup(s_Dataset))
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
