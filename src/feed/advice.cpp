/*
 * Turns a Python exception, and the object the failed step worked on, into a hint text that names
 * the likely mistake. The functions outside the unnamed namespace return an empty Ref as soon as a
 * test rules their mistake out, and build the text only at the end. Most test the exception's
 * class first and then look at the object itself, because the same class can come from unrelated
 * causes. The helpers above them do the shared tests on dict keys, message texts and prompts. No
 * state is kept between calls.
 */
#include "feed/advice.hpp"

#include "feed/names.hpp"
#include "pyapi/notes.hpp"
#include "pyapi/ops.hpp"

namespace feed {

using namespace pyapi;

namespace {

const Name s_obj{"obj"};
const Name s_fspath{"__fspath__"};
const Name s_validation{"validation"};
const Name s_args{"args"};
const Name s_value{"value"};
const Name s_chat_template{"chat_template"};
const Name s_image_token{"image_token"};

// The arguments go through C varargs to PyUnicode_FromFormat, so callers pass raw pointers: a
// PyObject* for %S (its str) or %R (its repr), a const char* for %s.
template <class... Args>
Ref note(const char* format, Args... args) {
    return Ref::steal(PyUnicode_FromFormat(format, args...));
}

bool is_path(Handle value) {
    if (PyUnicode_Check(value.ptr) || PyBytes_Check(value.ptr)) return true;
    // The lookup is on the type, not the instance, as os.fspath does it, so an object that merely
    // carries an instance attribute of that name is no path.
    return static_cast<bool>(getattr_optional(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr)), s_fspath));
}

// PyDict_Contains needs a real dict, so callers test PyDict_Check first.
bool has_key(Handle dict, const Name& key) { return check(PyDict_Contains(dict.ptr, key.get())) == 1; }

// Whether str(error) ends with `suffix`.
bool ends_with(Handle error, const char* suffix) {
    Ref message = str(error);
    Ref wanted = text(suffix);
    // The last argument, 1, asks for a match at the end of the string; a result of -1 means a
    // Python exception is set.
    const Py_ssize_t matched = PyUnicode_Tailmatch(message.get(), wanted.get(), 0, PY_SSIZE_T_MAX, 1);
    if (matched < 0) raise();
    return matched == 1;
}

// Whether str(error) holds `part`.
bool holds(Handle error, const char* part) { return contains(str(error), text(part)); }

// The one argument of `error` when it is a str, else an empty Ref.
Ref str_argument(Handle error) {
    Ref args = getattr(error, s_args);
    // KeyError("text") has the args ("text",) and gives "text"; KeyError(3), or an error with no
    // or several arguments, gives an empty Ref.
    if (!PyTuple_Check(args.get()) || PyTuple_GET_SIZE(args.get()) != 1) return {};
    PyObject* first = PyTuple_GET_ITEM(args.get(), 0);
    return PyUnicode_Check(first) ? Ref::borrow(first) : Ref{};
}

// The first column of `row` holding a str that json.loads decodes to a list or a dict.
Ref json_string_column(Handle row) {
    Ref loads = import_from("json", "loads");
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(row.ptr, &position, &key, &value)) {
        if (!PyUnicode_Check(value)) continue;
        // PyDict_Next hands out borrowed references, and json.loads runs Python code, so both
        // objects are held for the length of the call.
        Ref owned_key = Ref::borrow(key), owned_value = Ref::borrow(value);
        try {
            Ref decoded = call(loads, owned_value);
            // A column holding "12" decodes to an int and is passed over, while one holding "[1,
            // 2]" ends the search with its key.
            if (PyList_Check(decoded.get()) || PyDict_Check(decoded.get())) return owned_key;
        } catch (const PythonError&) {
            // Ordinary text makes json.loads raise; the exception is cleared so that the next
            // column is tried with none pending.
            PyErr_Clear();
        }
    }
    return {};
}

Ref valid_roles() {
    Ref roles = new_list();
    for_each(import_from("orvane_sdk.dto.model", "Role"), [&](Handle role) { append(roles, getattr(role, s_value)); });
    return roles;
}

// Whether `prompt` (a str, or a list of them) holds `part`; false for other values.
bool any_prompt_holds(Handle prompt, Handle part) {
    if (PyUnicode_Check(prompt.ptr)) return contains(prompt, part);
    if (!PyList_Check(prompt.ptr)) return false;
    bool held = false;
    // for_each visits the whole list, so `held` is tested first to skip further searches once one
    // prompt matched. Elements that are not str count as not holding the part.
    for_each(prompt, [&](Handle one) { held = held || (PyUnicode_Check(one.ptr) && contains(one, part)); });
    return held;
}

}  // namespace

Ref recipe_file_note(Handle error, Handle path) {
    if (!raised(error, PyExc_FileNotFoundError)) return {};
    return note(
        "A recipe folder holds preprocessor/code.py (the preprocessing function) and preprocessor/meta.json "
        "({\"fn_name\": \"<its name>\"}); %S is missing.",
        path.ptr);
}

Ref meta_note(Handle error, Handle meta, Handle meta_path) {
    if (PyDict_Check(meta.ptr)) {
        // A KeyError while "fn_name" is present came from some other lookup, so it gets no note.
        if (!raised(error, PyExc_KeyError) || has_key(meta, s_fn_name)) return {};
        Ref keys = Ref::steal(PyDict_Keys(meta.ptr));
        return note(R"(%S has the keys %R but no "fn_name": write {"fn_name": "<the function of code.py>"}.)",
                    meta_path.ptr, keys.get());
    }
    // Reached for whatever is not a dict, with no test of the exception: a meta.json holding [1]
    // is reported as a JSON list.
    return note(R"(%S holds a JSON %s, not an object: write {"fn_name": "<the function of code.py>"}.)", meta_path.ptr,
                Py_TYPE(meta.ptr)->tp_name);
}

// The exception is left unnamed because the path alone decides. A path that is a folder, or does
// not exist, gets no note; an existing file does, and so does an object that is not a path at all.
Ref dataset_path_note(Handle, Handle dataset_path) {
    if (is_path(dataset_path)) {
        if (!truthy(call(import_from("os.path", "isfile"), dataset_path))) return {};
        return note(
            "%S is a file, not a folder written by DatasetDict.save_to_disk. For a JSON-lines file: "
            "datasets.Dataset.from_json(file).train_test_split(test_size=0.1) is a DatasetDict with \"train\" and "
            "\"test\" (or build DatasetDict({\"train\": ..., \"test\": ...})); save it with .save_to_disk(folder) "
            "and pass the folder.",
            dataset_path.ptr);
    }
    return note(
        "dataset_path is the folder a DatasetDict was saved to, not a %s object: call .save_to_disk(folder) and "
        "pass the folder.",
        Py_TYPE(dataset_path.ptr)->tp_name);
}

Ref split_note(Handle error, Handle data, Handle dataset_path) {
    if (PyDict_Check(data.ptr) && raised(error, PyExc_KeyError)) {
        Ref keys = Ref::steal(PyDict_Keys(data.ptr));
        // The hint is spliced in through the final %s, so the empty string leaves the sentence as
        // it is. With the keys "train" and "validation" the note also says to save "validation" as
        // "test".
        const char* validation = has_key(data, s_validation) ? R"( (save the "validation" split as "test"))" : "";
        return note(
            "load_dataset needs the splits \"train\" and \"test\"; %S has %R: save DatasetDict({\"train\": ..., "
            "\"test\": ...}) with save_to_disk%s.",
            dataset_path.ptr, keys.get(), validation);
    }
    if (!raised(error, PyExc_ValueError)) return {};
    // Tested last because it imports the datasets library, which is needed only once the exception
    // class fits.
    if (!isinstance(data, import_from("datasets", "Dataset"))) return {};
    return note(
        "%S holds one Dataset, not a DatasetDict with \"train\" and \"test\": save "
        "dataset.train_test_split(test_size=0.1) with save_to_disk.",
        dataset_path.ptr);
}

Ref preprocessor_note(Handle error, Handle row) {
    if (raised(error, PyExc_KeyError) && PyDict_Check(row.ptr)) {
        Ref key = str_argument(error);
        // A key that the row does have was missed in some other dict, so the row's columns would
        // explain nothing. With a row of only "question", row["prompt"] raises KeyError("prompt")
        // and the note lists ['question'] and 'prompt'.
        if (!key || check(PyDict_Contains(row.ptr, key.get())) == 1) return {};
        Ref columns = Ref::steal(PyDict_Keys(row.ptr));
        return note("The row has the columns %R; %R is not one of them.", columns.get(), key.get());
    }
    // Python's Enum words a failed lookup as "'human' is not a valid Role", so the ending
    // identifies the enum whatever the value was.
    if (raised(error, PyExc_ValueError) && ends_with(error, " is not a valid Role")) {
        Ref roles = valid_roles();
        return note(
            "The roles of orvane_sdk.dto.model.Role are %R; ShareGPT-style exports name them \"human\" and \"gpt\": "
            "map them, e.g. {\"human\": \"user\", \"gpt\": \"assistant\", \"system\": \"system\"}[turn[\"from\"]].",
            roles.get());
    }
    // Iterating over a str yields characters, and indexing one with a key such as "from" raises
    // this TypeError. The text is searched for rather than compared, since some Python versions
    // add more words after it.
    if (raised(error, PyExc_TypeError) && PyDict_Check(row.ptr) && holds(error, "string indices must be integers")) {
        Ref column = json_string_column(row);
        if (!column) return {};
        return note("row[%R] is a JSON string, not a list: decode it with json.loads(row[%R]) in the preprocessor.",
                    column.get(), column.get());
    }
    return {};
}

Ref chat_template_note(Handle error, Handle tokenizer) {
    if (!raised(error, PyExc_ValueError)) return {};
    Ref chat_template = getattr_optional(tokenizer, s_chat_template);
    // A missing attribute and None both count as having no template; with a template set, the
    // ValueError had another cause.
    if (chat_template && !is_none(chat_template)) return {};
    return note(
        "The tokenizer has no chat template (a base model's tokenizer often has none): set "
        "tokenizer.chat_template to the model's Jinja template before load_dataset, e.g. "
        "tokenizer.chat_template = AutoTokenizer.from_pretrained(instruct_folder).chat_template, or load the tokenizer "
        "of the instruct model.");
}

Ref record_note(Handle error, Handle record) {
    if (!raised(error, PyExc_AttributeError)) return {};
    Ref obj = getattr_optional(error, s_obj);
    // AttributeError.obj is the object whose attribute was asked for. Comparing identity keeps out
    // errors raised on other objects while the record was being read.
    if (!obj || obj.get() != record.ptr) return {};
    if (is_none(record)) return note("The preprocessor returned None: end it with return ModelChatInput(...).");
    return note(
        "The preprocessor returned a %s, not a ModelChatInput: return ModelChatInput(messages=[Message(role=Role.USER, "
        "content=...), ...], images=None) from orvane_sdk.dto.model.",
        Py_TYPE(record.ptr)->tp_name);
}

Ref fields_note(Handle error, Handle examples) {
    // The emptiness test must come before PyList_GET_ITEM below, which does no bounds check. An
    // empty list is the case empty_batch_note handles.
    if (!raised(error, PyExc_KeyError) || !PyList_Check(examples.ptr) || PyList_GET_SIZE(examples.ptr) == 0) return {};
    PyObject* first = PyList_GET_ITEM(examples.ptr, 0);
    // Only the first item is looked at, and it must lack both fields; having either one means the
    // fields were not dropped together.
    if (!PyDict_Check(first) || has_key(first, s_eval_mode) || has_key(first, s_prompt)) return {};
    return note(
        "The items reached the collator without \"prompt\" and \"eval_mode\": the Trainer drops the fields its "
        "model does not take unless TrainingArguments(remove_unused_columns=False).");
}

Ref empty_batch_note(Handle error, Handle examples) {
    if (!raised(error, PyExc_IndexError) || !PyList_Check(examples.ptr) || PyList_GET_SIZE(examples.ptr) != 0) {
        return {};
    }
    return note(
        "The collator was given no examples: a batch holds at least one item (a batch sampler that yields an empty "
        "list of indices makes an empty one).");
}

Ref tokenizer_call_note(Handle error, Handle tokenizer) {
    // The null test comes first because the lookup below needs an object.
    if (tokenizer.ptr == nullptr || !raised(error, PyExc_ValueError)) return {};
    Ref pad_token_id = getattr_optional(tokenizer, s_pad_token_id);
    // Only an attribute that exists and is None shows a missing pad token; an object without the
    // attribute tells nothing.
    if (!pad_token_id || !is_none(pad_token_id)) return {};
    return note(
        "The tokenizer has no pad token, nor an eos token to pad with: set tokenizer.pad_token to a token of its "
        "vocabulary, or tokenizer.eos_token to the token generation stops at (trainfeed2 masks padding that is "
        "the eos token or the turn end by position, so every end of sequence stays trained).");
}

Ref markers_unread_note(Handle error, Handle processor, Handle prompt, Handle images) {
    if (!raised(error, PyExc_ValueError) || len(images) == 0) return {};
    Ref image_token = getattr_optional(processor, s_image_token);
    if (!image_token || !PyUnicode_Check(image_token.get()) || PyUnicode_GetLength(image_token.get()) == 0) return {};
    // With an image token "<image>", the prompt "<|image_1|> What is this?" gets the note, while
    // one that also holds "<image>" does not. Looking for the marker numbered 1 is enough to tell
    // that the prompts use numbered markers.
    if (any_prompt_holds(prompt, image_token) || !any_prompt_holds(prompt, text("<|image_1|>"))) return {};
    return note(
        "trainfeed announces each image with a numbered <|image_N|> marker in the prompt, which "
        "Phi-3-vision-style processors read; this %s reads %R instead and finds none in the prompts. Use "
        "trainfeed2 (orvane_sdk.fast.train.trainfeed2.load_dataset, the same arguments), whose messages carry "
        "image entries that the processor's chat template places.",
        Py_TYPE(processor.ptr)->tp_name, image_token.get());
}

}  // namespace feed
