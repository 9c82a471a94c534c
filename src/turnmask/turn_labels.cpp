/*
 * Exposes the turn-masking pass to Python: it converts the call's arguments to plain C++ values,
 * hands them with the batch to feed::mask_turns, and returns the reported rows as a list of ints.
 * A second function forwards to the shared missing-template warning. Bad arguments raise before
 * the batch is processed.
 */
#include "turnmask/turn_labels.hpp"

#include <limits>

#include "feed/masking.hpp"
#include "feed/names.hpp"
#include "feed/token_matrix.hpp"
#include "feed/turn_masking.hpp"

namespace turnmask {

using namespace pyapi;

namespace {

std::vector<std::int64_t> marker_ids(Handle list, const char* name) {
    auto ids = feed::template_ids(list);
    if (!ids) raise(PyExc_TypeError, "%s must be a non-empty list of ints", name);
    return *ids;
}

// An int; one beyond int64 is clamped to it, as a length bound means the same.
std::int64_t clamped_int(Handle value, const char* name) {
    if (!PyLong_Check(value.ptr)) raise(PyExc_TypeError, "%s must be an int", name);
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(value.ptr, &overflow);
    // Overflow is tested first because the API also returns -1 in that case, without setting an
    // exception. For example, 10**30 becomes the int64 maximum and -10**30 the minimum.
    if (overflow != 0)
        return overflow > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    // A result of -1 is also a legitimate value, so only a pending Python exception marks it as an
    // error.
    if (result == -1 && PyErr_Occurred()) raise();
    return result;
}

constexpr Params mask_turns_params{"batch",
                                   "prompts",
                                   "opening",
                                   "opening_ids",
                                   "closing_ids",
                                   Param{"last_turn_only", default_false},
                                   Param{"max_length", default_none},
                                   Param{"ignore_index", default_int(-100)}};

Ref mask_turns_body(const Args& args) {
    constexpr auto& p = mask_turns_params;
    // None becomes the int64 maximum in the rules below, so it needs no separate flag. Braced
    // initializers are evaluated left to right, so when several arguments are bad, the first one
    // listed raises.
    Handle max_length = args[p["max_length"]];
    // Every argument is read before the batch is: reading it may run Python code.
    feed::TurnRules rules{
        marker_ids(args[p["opening_ids"]], "opening_ids"),
        marker_ids(args[p["closing_ids"]], "closing_ids"),
        feed::count_openings(args[p["prompts"]], args[p["opening"]]),
        truthy(args[p["last_turn_only"]]),
        is_none(max_length) ? std::numeric_limits<std::int64_t>::max() : clamped_int(max_length, "max_length"),
        clamped_int(args[p["ignore_index"]], "ignore_index")};
    Ref missing = new_list();
    // An empty result gives an empty list, not None, so callers can iterate over it either way.
    for (std::int64_t row : feed::mask_turns(args.lookup(feed::s_torch), args[p["batch"]], rules)) {
        append(missing, integer(row));
    }
    return missing;
}

constexpr Params warn_params{"response_template", "decoded_row"};

Ref warn_body(const Args& args) {
    feed::warn_missing_template(args, args[warn_params["response_template"]], args[warn_params["decoded_row"]]);
    return none();
}

}  // namespace

const FunctionSpec mask_turns{"mask_turns", mask_turns_params, mask_turns_body};
const FunctionSpec warn_missing_template{"warn_missing_template", warn_params, warn_body};

}  // namespace turnmask
