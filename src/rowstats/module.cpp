// `orvane_sdk.fast.train.preflight._rowstats`: the pre-flight check's per-row
// statistics, a module of its own so the training modules' namespaces stay as they are.
#include "pyapi/module.hpp"
#include "rowstats/row_stats.hpp"

namespace rowstats {

using namespace pyapi;

namespace {

void load(const Module& module) {
    module.import("torch", "torch");
    module.def(row_stats);
}

ModuleFrame frame("_rowstats", "orvane_sdk.fast.train.preflight._rowstats", load);

}  // namespace

}  // namespace rowstats

PyMODINIT_FUNC PyInit__rowstats() { return rowstats::frame.init(); }
