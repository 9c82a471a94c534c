/*
 * Joins the Python that locates assistant turns to the C++ that writes labels. `turn_rows`
 * describes each row's turns, read_rows checks and copies them into C++ values, and mask_turns
 * rewrites the labels and returns the rows without a turn, which are then warned about.
 */
#include "feed/turn_labels.hpp"

#include "feed/names.hpp"
#include "feed/python_calls.hpp"
#include "feed/turn_masking.hpp"

namespace feed {

using namespace pyapi;

void mask_turn_labels(const MaskingPolicy& policy, Handle batch, Handle prompts, Handle messages,
                      const CollateOptions& options) {
    Handle self = policy.collator();
    Ref tokenizer = getattr(self, s_tokenizer);
    // Every rule is read before the batch is: reading one may run Python code.
    Ref located = call(python_calls::turn_rows(), options.markers, self, batch, prompts,
                       Handle{messages.ptr ? messages.ptr : Py_None});
    TurnRules rules{read_rows(located), options.masking == CollateOptions::Masking::last_turn, ignore_index_of(self)};
    // The labels of all rows are already written when the first warning runs Python code, so a
    // warning raised as an error leaves no row half masked.
    for (std::int64_t row : mask_turns(policy.args().lookup(s_torch), batch, rules)) {
        Ref ids_row = getitem(getitem(batch, s_input_ids), integer(static_cast<Py_ssize_t>(row)));
        Ref decoded = call_method(tokenizer, s_decode, ids_row);
        warn_missing_template(policy.args(), getattr(self, s_response_template), decoded);
    }
}

}  // namespace feed
