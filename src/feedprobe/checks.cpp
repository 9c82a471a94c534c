/*
 * Runs checks against a dataset module: each one writes the samples to a folder, loads them
 * through the module's load_dataset and inspects the resulting items or a collated batch. A Check
 * entry pairs a verify function with its mode and its success text; run picks the folder, probe
 * loads and calls verify, and a pass or a problem alike becomes a check_result. The label checks
 * share each_answer, which collates the training items once per call and finds a row's answer span
 * before looking at its labels. run_checks calls the checks by name with the same arguments, so
 * each loads anew.
 */
#include "feedprobe/checks.hpp"

#include "feedprobe/batch.hpp"
#include "feedprobe/folders.hpp"
#include "feedprobe/names.hpp"
#include "feedprobe/result.hpp"
#include "pyapi/with.hpp"

namespace feedprobe {

using namespace pyapi;

namespace {

// Shared by the checks and run_checks, which passes these four on by position, so their order
// matters there.
constexpr Params check_params{"tokenizer", Param{"processor", default_none}, Param{"module", default_none},
                              Param{"folder", default_none}};
constexpr auto& p = check_params;

// What load_dataset returned, and the processor the samples were loaded with.
struct Loaded {
    // The reference and the handles own nothing: probe's arguments and its load_dataset result
    // must outlive this.
    const Args& args;
    Handle train, test, collator, processor;
};

// A check: its name, whether it loads in evaluation mode, what it verifies
// (a problem, or an empty Ref) and what it reports when all holds.
struct Check {
    const char* name;
    bool eval_mode;
    Ref (*verify)(const Loaded&);
    const char* holds;
};

Py_ssize_t sample_count() { return static_cast<Py_ssize_t>(conversations().size()); }

// `[split[i] for i in order]`.
Ref fetch(Handle split, std::initializer_list<Py_ssize_t> order) {
    Ref items = new_list();
    for (Py_ssize_t index : order) append(items, getitem(split, integer(index)));
    return items;
}

Ref items_render(const Loaded& loaded) {
    for (const auto& [split_name, split] : {std::pair{"train", loaded.train}, std::pair{"test", loaded.test}}) {
        const Py_ssize_t count = len(split);
        // Comparing the counts first keeps the index into conversations() in range below.
        if (count != sample_count())
            return problem("the %s dataset has %zd items, not %zd", split_name, count, sample_count());
        for (Py_ssize_t index = 0; index < count; ++index) {
            Ref item = getitem(split, integer(index));
            auto conversation = conversations()[static_cast<std::size_t>(index)];
            if (Ref found = item_problem(loaded.args, item, index, conversation)) {
                // item_problem's texts lack a subject, which is added here, as in `train[0] has no
                // "prompt"`.
                return problem("%s[%zd] %U", split_name, index, found.get());
            }
        }
    }
    return {};
}

// The training items collated in one batch, once each has a prompt to read;
// the prompts are read before the collator sees the items.
struct Collated {
    Ref prompts, ids, labels, mask;
};

Ref collate_training_items(const Loaded& loaded, Collated& collated) {
    // Batch row i stands for sample i. each_answer relies on this when it pairs rows with
    // conversations() and walks sample_count() rows, so this list must name each sample once, in
    // order.
    Ref items = fetch(loaded.train, {0, 1});
    collated.prompts = new_list();
    Py_ssize_t index = 0;
    Ref found;
    for_each(items, [&](Handle item) {
        found = prompt_problem(loaded.args, item);
        if (found) {
            found = problem("train[%zd] %U", index, found.get());
            return Flow::stop;
        }
        append(collated.prompts, getitem(item, s_prompt));
        ++index;
        return Flow::next;
    });
    if (found) return found;
    Ref batch = call(loaded.collator, items);
    // The field reads below rely on this check, which establishes that the keys are present and
    // their values are tensors.
    if (Ref wrong = batch_problem(loaded.args, batch, len(items), loaded.processor)) return wrong;
    // Plain lists let the row checks compare Python ints rather than tensor elements.
    collated.ids = call_method(getitem(batch, s_input_ids), s_tolist);
    collated.labels = call_method(getitem(batch, s_labels), s_tolist);
    collated.mask = call_method(getitem(batch, s_attention_mask), s_tolist);
    return {};
}

Ref batch_fields(const Loaded& loaded) {
    Collated collated;
    return collate_training_items(loaded, collated);
}

// Runs `per_row(row, span, ids, labels)` on each collated row until one finds a problem.
template <class PerRow>
Ref each_answer(const Loaded& loaded, PerRow&& per_row) {
    Collated collated;
    if (Ref found = collate_training_items(loaded, collated)) return found;
    Handle tokenizer = loaded.args[p["tokenizer"]];
    for (Py_ssize_t row = 0; row < sample_count(); ++row) {
        Ref key = integer(row);
        Ref ids = getitem(collated.ids, key), labels = getitem(collated.labels, key);
        // The answer checked is the conversation's last turn; the span covers no earlier one.
        const char* answer = conversations()[static_cast<std::size_t>(row)].back().content;
        AnswerSpan span;
        Ref found =
            answer_span(tokenizer, getitem(collated.prompts, key), answer, ids, getitem(collated.mask, key), span);
        if (!found) found = per_row(row, span, ids, labels);
        if (found) return found;
    }
    return {};
}

// `tokenizer.decode([ids[position]])`, to name a token in a finding.
Ref token_text(const Loaded& loaded, Handle ids, Py_ssize_t position) {
    return call_method(loaded.args[p["tokenizer"]], s_decode, list_of({getitem(ids, integer(position))}));
}

Ref labels_in_answers(const Loaded& loaded) {
    // A collator that does not name its ignore index is held to -100, the default that PyTorch's
    // cross-entropy loss ignores.
    Ref ignore = getattr_optional(loaded.collator, s_ignore_index);
    if (!ignore) ignore = integer(-100);
    return each_answer(loaded, [&](Py_ssize_t row, const AnswerSpan& span, Handle ids, Handle labels) -> Ref {
        Py_ssize_t stray = 0, first = -1;
        const Py_ssize_t length = len(labels);
        for (Py_ssize_t position = 0; position < length; ++position) {
            const bool trained = !equal(getitem(labels, integer(position)), ignore);
            // The limit is span.end, not answer_end, so the tokens that close the turn may be
            // trained. With start 9, answer_end 11 and end 13, a label at 12 is fine and one at 8
            // or 13 is stray.
            if (trained && (position < span.start || position >= span.end)) {
                if (first < 0) first = position;
                ++stray;
            }
        }
        if (stray == 0) return {};
        return problem("row %zd trains %zd position(s) outside its answer, the first at %zd: %R", row, stray, first,
                       token_text(loaded, ids, first).get());
    });
}

Ref answers_trained(const Loaded& loaded) {
    return each_answer(loaded, [&](Py_ssize_t row, const AnswerSpan& span, Handle ids, Handle labels) -> Ref {
        Py_ssize_t untrained = 0, first = -1;
        // Stops at answer_end, so untrained closing tokens are no finding here: with start 9,
        // answer_end 11 and end 13, just positions 9 and 10 are read. A label that is set but
        // differs from the id counts as untrained too.
        for (Py_ssize_t position = span.start; position < span.answer_end; ++position) {
            Ref key = integer(position);
            if (!equal(getitem(labels, key), getitem(ids, key))) {
                if (first < 0) first = position;
                ++untrained;
            }
        }
        if (untrained == 0) return {};
        return problem("row %zd leaves %zd of its %zd answer token(s) untrained, the first at %zd: %R", row, untrained,
                       span.answer_end - span.start, first, token_text(loaded, ids, first).get());
    });
}

Ref eval_indices(const Loaded& loaded) {
    Ref order = list_of({integer(1), integer(0)});
    // The items go in reversed, so that a collator writing row numbers 0, 1 instead of the items'
    // own indices 1, 0 fails.
    Ref batch = call(loaded.collator, fetch(loaded.test, {1, 0}));
    if (Ref found = batch_problem(loaded.args, batch, len(order), loaded.processor)) return found;
    Ref column = new_list();
    for_each(call_method(getitem(batch, s_labels), s_tolist),
             [&](Handle row) { append(column, getitem(row, integer(0))); });
    if (!equal(column, order))
        return problem("label column 0 holds %R, not the items' indices %R", column.get(), order.get());
    return {};
}

// Writes the samples into `folder`, loads them with the module under test and verifies.
Ref probe(const Args& args, const Check& check, Handle folder) {
    Handle tokenizer = args[p["tokenizer"]], processor = args[p["processor"]], module = args[p["module"]];
    Ref service = is_none(module) ? args.lookup(s_dataset) : Ref::borrow(module.ptr);
    const bool images = !is_none(processor);
    // The same test that makes batch_problem expect pixel_values decides this flag for the written
    // samples, so the two must stay in step.
    Ref dataset_path = call(args.lookup(s_write_dataset), folder, images ? Py_True : Py_False);
    Ref recipe_path = call(args.lookup(s_write_recipe), folder);
    Ref loaded = call(getattr(service, s_load_dataset), dataset_path, tokenizer, recipe_path,
                      kw(s_processor, processor), kw(s_eval_mode, check.eval_mode ? Py_True : Py_False));
    // PyTuple_GET_ITEM checks neither type nor size, so both are settled here; any other return
    // value becomes a failed result, not an exception.
    if (!PyTuple_Check(loaded.get()) || PyTuple_GET_SIZE(loaded.get()) != 3) {
        Ref found = problem("load_dataset returned a %s, not (train, test, collator)", Py_TYPE(loaded.get())->tp_name);
        return check_result(args, check.name, false, found);
    }
    const Loaded parts{args, PyTuple_GET_ITEM(loaded.get(), 0), PyTuple_GET_ITEM(loaded.get(), 1),
                       PyTuple_GET_ITEM(loaded.get(), 2), processor};
    Ref found = check.verify(parts);
    // An empty Ref is false and means a pass, which is reported with the check's own text.
    return found ? check_result(args, check.name, false, found)
                 : check_result(args, check.name, true, text(check.holds));
}

// In the caller's folder, or in a temporary one removed afterwards.
Ref run(const Args& args, const Check& check) {
    Handle folder = args[p["folder"]];
    if (!is_none(folder)) {
        folder_path(folder);  // refuses "" before anything is written
        return probe(args, check, folder);
    }
    Ref temporary = call(getattr(args.lookup(s_tempfile), s_TemporaryDirectory));
    // The probe finishes inside the context, since the loaded items may still read files from the
    // folder.
    return with(temporary, "folder", [&](Handle made) { return probe(args, check, made); });
}

const Check items_render_check{"items_render", false, items_render,
                               "every train and test item renders each turn of its conversation in order"};
const Check batch_fields_check{
    "batch_fields", false, batch_fields,
    "the batch has input_ids, attention_mask and labels of one shape, and with images pixel_values and image tokens"};
const Check labels_in_answers_check{"labels_in_answers", false, labels_in_answers,
                                    "every trained label lies in its row's assistant answer"};
const Check answers_trained_check{"answers_trained", false, answers_trained,
                                  "every answer token is trained with its own id"};
// The one check that loads with eval_mode true; its verify function reads the test split, not the
// training items.
const Check eval_indices_check{"eval_indices", true, eval_indices,
                               "in evaluation mode label column 0 holds the items' indices"};

// Each body takes just Args and binds one Check entry to run, so a new check needs an entry, a
// body, a name, a spec and a place in run_checks.
Ref check_items_render_body(const Args& args) { return run(args, items_render_check); }
Ref check_batch_fields_body(const Args& args) { return run(args, batch_fields_check); }
Ref check_labels_in_answers_body(const Args& args) { return run(args, labels_in_answers_check); }
Ref check_answers_trained_body(const Args& args) { return run(args, answers_trained_check); }
Ref check_eval_indices_body(const Args& args) { return run(args, eval_indices_check); }

// Each name serves both the spec and the lookup in run_checks, so the two cannot drift apart.
const Name s_check_items_render{"check_items_render"};
const Name s_check_batch_fields{"check_batch_fields"};
const Name s_check_labels_in_answers{"check_labels_in_answers"};
const Name s_check_answers_trained{"check_answers_trained"};
const Name s_check_eval_indices{"check_eval_indices"};

Ref run_checks_body(const Args& args) {
    Ref results = new_list();
    for (const Name* name : {&s_check_items_render, &s_check_batch_fields, &s_check_labels_in_answers,
                             &s_check_answers_trained, &s_check_eval_indices}) {
        // A check that finds a problem adds its failed result and the loop goes on. When a folder
        // is given, the checks write their samples into that same folder one after another;
        // without one, each gets its own temporary folder.
        append(results, call(args.lookup(*name), args[p["tokenizer"]], args[p["processor"]], args[p["module"]],
                             args[p["folder"]]));
    }
    return results;
}

}  // namespace

// Each spec lists the same check_params, which is what lets `p` find the arguments in any body.
const FunctionSpec check_items_render{s_check_items_render.text(), check_params, check_items_render_body, "CheckResult",
                                      "Each train and test item renders its whole conversation."};
const FunctionSpec check_batch_fields{s_check_batch_fields.text(), check_params, check_batch_fields_body, "CheckResult",
                                      "The batch has input_ids, attention_mask, labels (pixel_values)."};
const FunctionSpec check_labels_in_answers{s_check_labels_in_answers.text(), check_params, check_labels_in_answers_body,
                                           "CheckResult", "Every trained label belongs to an assistant answer."};
const FunctionSpec check_answers_trained{s_check_answers_trained.text(), check_params, check_answers_trained_body,
                                         "CheckResult", "Every token of every answer is trained."};
const FunctionSpec check_eval_indices{s_check_eval_indices.text(), check_params, check_eval_indices_body, "CheckResult",
                                      "In evaluation mode label column 0 holds the indices."};
const FunctionSpec run_checks{"run_checks", check_params, run_checks_body, "list[CheckResult]",
                              "Every check, in order."};

}  // namespace feedprobe
