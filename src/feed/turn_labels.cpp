#include "feed/turn_labels.hpp"

#include <limits>

#include "feed/names.hpp"
#include "feed/token_matrix.hpp"
#include "feed/turn_masking.hpp"

namespace feed {

using namespace pyapi;

namespace {

std::vector<std::int64_t> marker_ids(Handle markers, const Name& name) {
    auto ids = template_ids(getattr(markers, name));
    if (!ids) PyErr_Format(PyExc_TypeError, "the turn markers' %U must be a non-empty list of ints", name.get());
    if (!ids) raise();
    return *ids;
}

// An int; one beyond int64 is clamped to it, as a length bound means the same.
std::int64_t clamped_int(Handle value, const char* name) {
    if (!PyLong_Check(value.ptr)) raise(PyExc_TypeError, "%s must be an int", name);
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(value.ptr, &overflow);
    if (overflow != 0)
        return overflow > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    if (result == -1 && PyErr_Occurred()) raise();
    return result;
}

}  // namespace

void mask_turn_labels(const MaskingPolicy& policy, Handle batch, Handle prompts, const CollateOptions& options) {
    Handle self = policy.collator();
    Ref tokenizer = getattr(self, s_tokenizer);
    Ref max_length = getattr(tokenizer, s_model_max_length);
    // Every rule is read before the batch is: reading one may run Python code.
    TurnRules rules{
        marker_ids(options.markers, s_opening_ids),
        marker_ids(options.markers, s_closing_ids),
        count_openings(prompts, getattr(options.markers, s_opening)),
        options.masking == CollateOptions::Masking::last_turn,
        is_none(max_length) ? std::numeric_limits<std::int64_t>::max() : clamped_int(max_length, "model_max_length"),
        clamped_int(getattr(self, s_ignore_index), "ignore_index")};
    for (std::int64_t row : mask_turns(policy.args().lookup(s_torch), batch, rules)) {
        Ref ids_row = getitem(getitem(batch, s_input_ids), integer(static_cast<Py_ssize_t>(row)));
        Ref decoded = call_method(tokenizer, s_decode, ids_row);
        warn_missing_template(policy.args(), getattr(self, s_response_template), decoded);
    }
}

}  // namespace feed
