// `orvane_sdk.fast.train.turnmask`: the label pass of the assistant-only mode,
// a module of its own so the training modules' namespaces stay as they are.
#include "pyapi/module.hpp"
#include "turnmask/turn_labels.hpp"

namespace turnmask {

using namespace pyapi;

namespace {

void load(const Module& module) {
    module.import("torch", "torch");
    module.import("warnings", "warnings");
    module.def(mask_turns);
    module.def(warn_missing_template);
}

ModuleFrame frame("turnmask", "orvane_sdk.fast.train.turnmask", load);

}  // namespace

}  // namespace turnmask

PyMODINIT_FUNC PyInit_turnmask() { return turnmask::frame.init(); }
