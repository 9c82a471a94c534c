/*
 * Loads a recipe and its saved dataset into two dataset objects and a collator, then turns single
 * rows into rendered prompts. Loading reads the recipe's code and metadata, builds one
 * preprocessor from them and hands it to both datasets, whose constructor keeps it on the
 * instance. Rendering a sample goes back to those attributes: the row passes through the stored
 * preprocessor, the policy makes messages and a prompt of it, and evaluation mode drops the final
 * message in between. Failures at the steps a user can cause, such as a missing path or split,
 * pass through `noting`, which pairs the call with a note built from the error.
 */
#include "feed/dataset.hpp"

#include "feed/advice.hpp"
#include "feed/bos.hpp"
#include "feed/names.hpp"
#include "feed/python_calls.hpp"
#include "pyapi/notes.hpp"
#include "pyapi/with.hpp"

namespace feed {

using namespace pyapi;

namespace {

// `os.path.join(recipe_path, "preprocessor", file_name)`.
Ref recipe_file(const Args& args, Handle recipe_path, const Name& file_name) {
    Ref join = getattr(getattr(args.lookup(s_os), s_path), s_join);
    return call(join, recipe_path, s_preprocessor, file_name);
}

// `with open(path, "r") as f: return read(f)`.
template <class Read>
Ref read_file(const Args& args, Handle path, const char* target, Read&& read) {
    // Just the opening is paired with the recipe note; an error raised while reading or parsing
    // leaves without it.
    Ref file = noting([&] { return call(args.lookup(s_open), path, s_r); },
                      [&](Handle error) { return recipe_file_note(error, path); });
    return with(file, target, read);
}

// `data[split]`, noted when the saved dataset lacks the split.
Ref split_of(Handle data, const Name& split, Handle dataset_path) {
    return noting([&] { return getitem(data, split); },
                  [&](Handle error) { return split_note(error, data, dataset_path); });
}

// `rendering_flag()` (feed/python_calls.hpp): the ContextVar that marks a render as ours, got at its
// first use and kept for the process, like everything a module keeps.
PyObject* rendering = nullptr;

// `body()` with the flag set, as `with own_render(): body()` would: Transformers 5's notice that the
// render's keywords are not the processor's is left out for it (_own_renders.py). The flag is reset
// on every way out, the body's exception kept as it is.
template <class Body>
Ref own_render(Body&& body) {
    // The pointer is assigned once the call has returned, so a failed first call leaves it null
    // and the next render tries again. `release` gives up ownership, which keeps the reference
    // alive for later renders.
    if (rendering == nullptr) {
        rendering = call(python_calls::rendering_flag()).release();
    }
    // The token remembers the value the variable had before, so a nested render restores the outer
    // one's setting instead of clearing it.
    Ref token = Ref::steal(PyContextVar_Set(rendering, Py_True));
    Ref result;
    try {
        result = body();
    } catch (const PythonError&) {
        // Takes the pending exception out of the interpreter, because the reset below must not run
        // with an error set. The reference is now owned here.
        PyObject* error = PyErr_GetRaisedException();
        const int reset = PyContextVar_Reset(rendering, token.get());
        // A failed reset has set an error of its own, which replaces the body's; the body's
        // exception is released before that one is thrown.
        if (reset < 0) {
            Py_XDECREF(error);
            raise();
        }
        // Steals the reference, so no decrement follows. The Python error must be back in place
        // before the C++ exception travels on.
        PyErr_SetRaisedException(error);
        throw;
    }
    check(PyContextVar_Reset(rendering, token.get()));
    return result;
}

// Both signatures cap the evaluation split at this many rows unless told otherwise.
constexpr Default default_max_eval_samples = default_int(1000);

constexpr Params load_dataset_params{"dataset_path",
                                     "tokenizer",
                                     "recipe_path",
                                     Param{"processor", default_none},
                                     Param{"max_eval_samples", default_max_eval_samples},
                                     Param{"eval_mode", default_false}};

// Both recipe files are read and the preprocessor is built before the dataset is loaded, so a
// broken recipe fails before that work starts. Returns the tuple (training dataset, evaluation
// dataset, collator), in that order.
Ref load_dataset_body(const Args& args) {
    constexpr auto& p = load_dataset_params;
    Handle dataset_path = args[p["dataset_path"]], tokenizer = args[p["tokenizer"]],
           recipe_path = args[p["recipe_path"]], processor = args[p["processor"]],
           max_eval_samples = args[p["max_eval_samples"]], eval_mode = args[p["eval_mode"]];
    Ref preprocessor_path = recipe_file(args, recipe_path, s_code_py);
    Ref preprocessor_meta_path = recipe_file(args, recipe_path, s_meta_json);

    Ref code_string =
        read_file(args, preprocessor_path, "code_string", [](Handle f) { return call_method(f, s_read); });
    // The JSON is parsed inside the callback, while the file is still open.
    Ref meta = read_file(args, preprocessor_meta_path, "meta",
                         [&](Handle f) { return call_method(args.lookup(s_json), s_load, f); });

    Ref fn_name = noting([&] { return getitem(meta, s_fn_name); },
                         [&](Handle error) { return meta_note(error, meta, preprocessor_meta_path); });
    Ref preprocessor = call(args.lookup(s_load_code_from_string), code_string, fn_name);
    Ref data = noting([&] { return call(args.lookup(s_load_from_disk), dataset_path); },
                      [&](Handle error) { return dataset_path_note(error, dataset_path); });

    Ref train_split = split_of(data, s_train, dataset_path);
    // Neither `is_test` nor the row cap is passed, so the constructor's default of False leaves
    // the training split at full length.
    Ref dataset_train = call(args.lookup(s_OrvaneDataset), train_split, tokenizer, preprocessor,
                             kw(s_processor, processor), kw(s_eval_mode, eval_mode));
    // Looked up after the training dataset is built, so a missing evaluation split shows up at
    // this point and not earlier.
    Ref test_split = split_of(data, s_test, dataset_path);
    Ref dataset_test =
        call(args.lookup(s_OrvaneDataset), test_split, tokenizer, preprocessor, kw(s_processor, processor),
             kw(s_is_test, Py_True), kw(s_max_eval_samples, max_eval_samples), kw(s_eval_mode, eval_mode));

    // Worked out from the tokenizer alone; the collator below receives the result as its response
    // template.
    Ref response_template = noting([&] { return call(args.lookup(s_detect_response_template), tokenizer); },
                                   [&](Handle error) { return chat_template_note(error, tokenizer); });
    Ref collator = call(args.lookup(s_OrvaneDataCollator), kw(s_tokenizer, tokenizer),
                        kw(s_response_template, response_template), kw(s_processor, processor));
    return tuple(dataset_train, dataset_test, collator);
}

// `is_test` stands before `max_eval_samples` here, and `load_dataset` passes both by keyword, so
// its call doesn't depend on their positions.
constexpr Params dataset_init_params{"self",
                                     "data",
                                     "tokenizer",
                                     "preprocessor",
                                     Param{"processor", default_none},
                                     Param{"is_test", default_false},
                                     Param{"max_eval_samples", default_max_eval_samples},
                                     Param{"eval_mode", default_false}};

Ref dataset_init_body(const Args& args) {
    constexpr auto& p = dataset_init_params;
    Handle self = args[p["self"]], data = args[p["data"]], tokenizer = args[p["tokenizer"]],
           preprocessor = args[p["preprocessor"]], processor = args[p["processor"]], is_test = args[p["is_test"]],
           max_eval_samples = args[p["max_eval_samples"]], eval_mode = args[p["eval_mode"]];
    // The rows are kept whole: the cap below changes `num_samples`, not the data.
    setattr(self, s_data, data);
    setattr(self, s_num_samples, integer(len(data)));
    setattr(self, s_tokenizer, tokenizer);
    setattr(self, s_processor, processor);
    setattr(self, s_preprocessor, preprocessor);
    setattr(self, s_eval_mode, eval_mode);
    setattr(self, s_print_eos_warning, Py_True);
    // The length cap applies to the evaluation split only.
    if (!is_none(max_eval_samples) && truthy(is_test) &&
        truthy(compare(getattr(self, s_num_samples), max_eval_samples, Py_GT))) {
        // With a cap of 1000, 5000 evaluation rows give a length of 1000, while 300 or exactly
        // 1000 rows keep their own count. A cap of None means no limit, and is tested first
        // because an int can't be ordered against None.
        setattr(self, s_num_samples, max_eval_samples);
    }
    return none();
}

constexpr Params dataset_len_params{"self"};

// Returns the stored count and doesn't measure the data again, so the cap set at construction
// holds.
Ref dataset_len_body(const Args& args) { return getattr(args[dataset_len_params["self"]], s_num_samples); }

}  // namespace

const FunctionSpec load_dataset{"load_dataset", load_dataset_params, load_dataset_body};
const FunctionSpec dataset_init{"__init__", dataset_init_params, dataset_init_body};
const FunctionSpec dataset_len{"__len__", dataset_len_params, dataset_len_body};

// The note about the record covers the policy's `messages` step; errors from the preprocessor get
// their own note in `preprocess_row`, and those from rendering get none here.
Sample render_sample(const ItemPolicy& policy, Handle self, Handle idx) {
    Ref record = preprocess_row(self, idx);
    Ref messages =
        noting([&] { return policy.messages(record); }, [&](Handle error) { return record_note(error, record); });
    // Read from the instance for each sample, so changing the attribute affects the next one
    // rendered.
    const bool evaluation = truthy(getattr(self, s_eval_mode));
    // Must come before rendering, or the reference answer would appear in the evaluation prompt.
    // The returned sample carries the shortened messages too.
    if (evaluation) messages = without_last(messages);
    Ref prompt = policy.render(record, messages, evaluation);
    return {std::move(record), std::move(messages), std::move(prompt)};
}

// The row and the preprocessor are fetched outside `noting`, so a bad index isn't reported as a
// preprocessor failure.
Ref preprocess_row(Handle self, Handle idx) {
    Ref row = getitem(getattr(self, s_data), idx);
    Ref preprocessor = getattr(self, s_preprocessor);
    return noting([&] { return call(preprocessor, row); }, [&](Handle error) { return preprocessor_note(error, row); });
}

// Dimension 1 is the token axis: a shape of (1, 37) gives 37.
Ref prompt_length(Handle inputs) { return getitem(getattr(getitem(inputs, s_input_ids), s_shape), integer(1)); }

// `gather_fields` requires "idx" and "eval_mode" among the collected fields, so both go into each
// item whatever `key` is.
Ref make_item(Handle self, Handle prompt, const Name& key, Handle value, Handle idx) {
    Ref item = new_dict();
    setitem(item, s_prompt, prompt);
    setitem(item, key, value);
    setitem(item, s_idx, idx);
    setitem(item, s_eval_mode, getattr(self, s_eval_mode));
    return item;
}

// The callback renders the conversation it is handed, not the outer `messages`, so whatever
// `with_one_bos` passes is what reaches the template.
Ref render_chat(Handle dataset, Handle applier, Handle messages, Handle add_generation_prompt) {
    return with_one_bos(dataset, messages, [&](Handle conversation) {
        return call_method(applier, s_apply_chat_template, conversation, kw(s_tokenize, Py_False),
                           kw(s_add_generation_prompt, add_generation_prompt));
    });
}

// The flag is set around the template call alone, inside the callback, so the rest of
// `with_one_bos` runs without it.
Ref render_chat_without_thinking(Handle dataset, Handle applier, Handle messages, Handle add_generation_prompt) {
    return with_one_bos(dataset, messages, [&](Handle conversation) {
        return own_render([&] {
            return call_method(applier, s_apply_chat_template, conversation, kw(s_tokenize, Py_False),
                               kw(s_add_generation_prompt, add_generation_prompt), kw(s_enable_thinking, Py_False));
        });
    });
}

// For a list this makes a new one and leaves the original intact: three messages become two, and
// an empty list stays empty.
Ref without_last(Handle messages) { return getitem(messages, slice(Py_None, integer(-1))); }

// The stripped copy serves the test alone; the prompt itself isn't changed. With the token "</s>",
// the prompt "Hi</s>\n" gives an empty Ref, since the newline is stripped first, while "Hi" gives
// "</s>" for the caller to act on.
Ref missing_eos(Handle tokenizer, Handle prompt) {
    Ref eos_token = getattr(tokenizer, s_eos_token);
    // Has to precede the suffix test, as `str.endswith` raises TypeError on None.
    if (is_none(eos_token)) return {};
    Ref stripped = call_method(prompt, s_strip);
    if (truthy(call_method(stripped, s_endswith, eos_token))) return {};
    return eos_token;
}

}  // namespace feed
