/*
 * Builds the training dataset, the test dataset and the collator from a saved dataset and a recipe
 * folder, and gives the dataset class its constructor and length. The recipe's `code.py` supplies
 * the preprocessor source and its `meta.json` the function name, so both are read before either
 * dataset is made. Both datasets share one preprocessor, tokenizer and processor. The constructor
 * stores a sample count on the object, and the length method returns that count.
 */
#include "feed/loading.hpp"

#include "feed/names.hpp"
#include "pyapi/ops.hpp"
#include "pyapi/with.hpp"

namespace feed {

using namespace pyapi;

namespace {

const Name s_r{"r"};
const Name s_code_py{"code.py"};
const Name s_meta_json{"meta.json"};

// `os.path.join(recipe_path, "preprocessor", file_name)`.
Ref recipe_file(const Args& args, Handle recipe_path, const Name& file_name) {
    Ref join = getattr(getattr(args.lookup(s_os), s_path), s_join);
    return call(join, recipe_path, s_preprocessor, file_name);
}

// `with open(path, "r") as f: return read(f)`.
template <class Read>
Ref read_file(const Args& args, Handle path, const char* target, Read&& read) {
    Ref file = call(args.lookup(s_open), path, s_r);
    return with(file, target, read);
}

Ref load_dataset_body(const Args& args) {
    // These positions follow the parameter list of the `load_dataset` spec below; a parameter
    // added or moved there must change here too.
    Handle dataset_path = args[0], tokenizer = args[1], recipe_path = args[2], processor = args[3],
           max_eval_samples = args[4], eval_mode = args[5];
    Ref preprocessor_path = recipe_file(args, recipe_path, s_code_py);
    Ref preprocessor_meta_path = recipe_file(args, recipe_path, s_meta_json);

    Ref code_string =
        read_file(args, preprocessor_path, "code_string", [](Handle f) { return call_method(f, s_read); });
    Ref meta = read_file(args, preprocessor_meta_path, "meta",
                         [&](Handle f) { return call_method(args.lookup(s_json), s_load, f); });

    // The metadata picks which function of the recipe's source becomes the preprocessor.
    Ref fn_name = getitem(meta, s_fn_name);
    Ref preprocessor = call(args.lookup(s_load_code_from_string), code_string, fn_name);
    Ref data = call(args.lookup(s_load_from_disk), dataset_path);

    Ref train_split = getitem(data, s_train);
    Ref dataset_train = call(args.lookup(s_OrvaneDataset), train_split, tokenizer, preprocessor,
                             kw(s_processor, processor), kw(s_eval_mode, eval_mode));
    // Only this split gets `is_test` and the cap, while `eval_mode` goes to both: dropping the
    // answer and limiting the length are separate choices.
    Ref test_split = getitem(data, s_test);
    Ref dataset_test =
        call(args.lookup(s_OrvaneDataset), test_split, tokenizer, preprocessor, kw(s_processor, processor),
             kw(s_is_test, Py_True), kw(s_max_eval_samples, max_eval_samples), kw(s_eval_mode, eval_mode));

    Ref response_template = call(args.lookup(s_detect_response_template), tokenizer);
    Ref collator = call(args.lookup(s_OrvaneDataCollator), kw(s_tokenizer, tokenizer),
                        kw(s_response_template, response_template), kw(s_processor, processor));
    return tuple(dataset_train, dataset_test, collator);
}

Ref dataset_init_body(const Args& args) {
    // Same order as the `dataset_init` spec, with `self` first.
    Handle self = args[0], data = args[1], tokenizer = args[2], preprocessor = args[3], processor = args[4],
           is_test = args[5], max_eval_samples = args[6], eval_mode = args[7];
    setattr(self, s_data, data);
    // The full row count, which stands unless the cap below replaces it.
    setattr(self, s_num_samples, integer(len(data)));
    setattr(self, s_tokenizer, tokenizer);
    setattr(self, s_processor, processor);
    setattr(self, s_preprocessor, preprocessor);
    setattr(self, s_eval_mode, eval_mode);
    setattr(self, s_print_eos_warning, Py_True);
    // The length cap applies to the evaluation split only.
    if (!is_none(max_eval_samples) && truthy(is_test) &&
        truthy(compare(getattr(self, s_num_samples), max_eval_samples, Py_GT))) {
        // With a cap of 1000, a test split of 5000 rows reports 1000 and one of 300 keeps 300.
        // Only the count changes; `data` still holds all its rows.
        setattr(self, s_num_samples, max_eval_samples);
    }
    return none();
}

// Reads the stored count instead of measuring `data`, since a capped split must report its cap.
Ref dataset_len_body(const Args& args) { return getattr(args[0], s_num_samples); }

}  // namespace

const FunctionSpec load_dataset{
    "load_dataset",
    {{"dataset_path"},
     {"tokenizer"},
     {"recipe_path"},
     {"processor", default_none},
     {"max_eval_samples", default_int(1000)},
     {"eval_mode", default_false}},
    load_dataset_body,
};

// The cap defaults to 1000 even for a training split, which stays whole because `is_test` defaults
// to false.
const FunctionSpec dataset_init{
    "__init__",
    {{"self"},
     {"data"},
     {"tokenizer"},
     {"preprocessor"},
     {"processor", default_none},
     {"is_test", default_false},
     {"max_eval_samples", default_int(1000)},
     {"eval_mode", default_false}},
    dataset_init_body,
};

const FunctionSpec dataset_len{"__len__", {{"self"}}, dataset_len_body};

}  // namespace feed
