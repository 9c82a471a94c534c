// feedprobe, `orvane_sdk.fast.train.feedprobe`: fixed samples, the example
// preprocessor, and checks of the SDK's dataset module on them.
#include "pyapi/module.hpp"
#include "feedprobe/checks.hpp"
#include "feedprobe/result.hpp"
#include "feedprobe/samples.hpp"
#include "feedprobe/writing.hpp"

namespace feedprobe {

using namespace pyapi;

namespace {

void load(const Module& module) {
    // The imports come first, so a missing library stops the import of feedprobe rather than a
    // later call. Function bodies find these names through args.lookup when they run, so a name
    // changed here must change in names.hpp too.
    module.import("orvane_sdk.fast.train.dataset", "dataset");
    module.import_from("orvane_sdk.dto.model", {{"Message"}, {"ModelChatInput"}, {"Role"}});
    module.import("datasets", "datasets");
    module.import("json", "json");
    module.import("tempfile", "tempfile");
    module.import("torch", "torch");
    module.import_from("collections.abc", "Mapping");
    module.import_from("pathlib", "Path");
    module.import_from("PIL", "Image");

    // check_result looks this class up by name, so it has to exist before a check reports.
    define_result_class(module);
    module.def(sample_rows);
    module.def(dummy_preprocessor);
    module.def(text_samples);
    module.def(image_samples);
    module.def(preprocessor_source);
    module.def(write_dataset);
    module.def(write_recipe);
    module.def(check_items_render);
    module.def(check_batch_fields);
    module.def(check_labels_in_answers);
    module.def(check_answers_trained);
    module.def(check_eval_indices);
    module.def(run_checks);
}

ModuleFrame frame("feedprobe", "orvane_sdk.fast.train.feedprobe", load);

}  // namespace

}  // namespace feedprobe

// CPython looks for PyInit_ plus the last part of the module's dotted name, so the two change
// together.
PyMODINIT_FUNC PyInit_feedprobe() { return feedprobe::frame.init(); }
