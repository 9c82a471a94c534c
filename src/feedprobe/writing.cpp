/*
 * Writes the sample rows as a saved dataset and the example preprocessor as a recipe, both below a
 * folder the caller names. Each function checks the path and prepares its content in memory first,
 * and only then creates the caller's folder. The dataset is saved to a temporary folder and
 * swapped in as a whole, while the recipe's two files are replaced one by one inside marked
 * folders. Both return the final path as a str.
 */
#include "feedprobe/writing.hpp"

#include "feedprobe/folders.hpp"
#include "feedprobe/names.hpp"
#include "pyapi/ops.hpp"

namespace feedprobe {

using namespace pyapi;

namespace {

Ref divide(Handle path, const char* part) { return Ref::steal(PyNumber_TrueDivide(path.ptr, text(part).get())); }

// `datasets.Features({"messages": List({"role": Value("string"), "content": Value("string")}),
// "images": List(List(datasets.Image()))})`, the images column only when asked.
// Image lists are nested, one inner list per row's image group, the form
// dummy_preprocessor reads.
Ref sample_features(Handle datasets, bool images) {
    Ref list_type = getattr(datasets, s_List);
    Ref string = call(getattr(datasets, s_Value), s_string);
    Ref message = dict_of({{s_role, string}, {s_content, string}});
    Ref columns = dict_of({{s_messages, call(list_type, message)}});
    // The same s_Image name here fetches the datasets feature type, not PIL's class.
    if (images) setitem(columns, s_images, call(list_type, call(list_type, call(getattr(datasets, s_Image)))));
    return call(getattr(datasets, s_Features), columns);
}

constexpr Params write_dataset_params{"folder", Param{"images", default_false}};

// Makes `folder` (and its parents) when absent: the caller's path, taken as given.
void make_folder(const Args& args, Handle folder) {
    // exist_ok accepts an existing directory only; a plain file at that path still raises
    // FileExistsError.
    call_method(call(args.lookup(s_Path), folder), s_mkdir, kw(s_parents, Py_True), kw(s_exist_ok, Py_True));
}

// `text` as UTF-8.
std::string_view utf8(Handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr, &size);
    if (data == nullptr) raise();
    return {data, static_cast<std::size_t>(size)};
}

Ref write_dataset_body(const Args& args) {
    constexpr auto& p = write_dataset_params;
    Handle folder = args[p["folder"]], images = args[p["images"]];
    // Run before Path sees the folder, because Path("") would quietly mean the current directory.
    const std::string parent = folder_path(folder);
    Ref path = divide(call(args.lookup(s_Path), folder), "dataset");
    Ref datasets = args.lookup(s_datasets);
    Ref features = sample_features(datasets, truthy(images));
    Ref from_list = getattr(getattr(datasets, s_Dataset), s_from_list);
    Ref rows = args.lookup(s_sample_rows);
    // sample_rows is called once per split, so train and test hold equal rows but share no
    // objects. The features are stated so that column types do not depend on inference from the
    // rows.
    Ref splits = dict_of({{s_train, call(from_list, call(rows, images), kw(s_features, features))},
                          {s_test, call(from_list, call(rows, images), kw(s_features, features))}});
    Ref dataset_dict = call(getattr(datasets, s_DatasetDict), splits);
    make_folder(args, folder);
    // A foreign folder is refused before the work of saving; replace_folder checks again just
    // before the move.
    check_replaceable(parent, "dataset");
    // Saved into a new folder of ours, then moved into place.
    const std::string made = new_folder(parent);
    try {
        call_method(dataset_dict, s_save_to_disk, path_object(made));
        replace_folder(parent, made, "dataset");
    } catch (const PythonError&) {
        // The pending exception is taken out first, since Python code such as rmtree must not run
        // with one set. It is put back afterwards, so the caller sees the first error even if the
        // clean-up fails, as it does when made has already been moved.
        PyObject* raised = PyErr_GetRaisedException();
        try {
            remove_folder(made);
        } catch (const PythonError&) {
            PyErr_Clear();
        }
        PyErr_SetRaisedException(raised);
        throw;
    }
    // Comes from Path, which tidies the text: "out/" gives "out/dataset", where parent joined by
    // hand would give "out//dataset".
    return str(path);
}

constexpr Params write_recipe_params{"folder"};

Ref write_recipe_body(const Args& args) {
    Handle folder = args[write_recipe_params["folder"]];
    const std::string parent = folder_path(folder);
    Ref path = divide(call(args.lookup(s_Path), folder), "recipe");
    Ref source = call(args.lookup(s_preprocessor_source));
    // Yields {"fn_name": "dummy_preprocessor"}, naming the function that code.py defines.
    Ref meta = call_method(args.lookup(s_json), s_dumps, dict_of({{s_fn_name, s_dummy_preprocessor}}));
    make_folder(args, folder);
    // The inner call runs first, so recipe exists and is marked before preprocessor is made in it;
    // both levels carry a mark.
    const std::string preprocessor = own_folder(own_folder(parent, "recipe"), "preprocessor");
    write_file(preprocessor, "code.py", utf8(source));
    write_file(preprocessor, "meta.json", utf8(meta));
    return str(path);
}

}  // namespace

const FunctionSpec write_dataset{
    "write_dataset", write_dataset_params, write_dataset_body, "str",
    "Save the sample rows as the splits train and test under folder/dataset, a folder of its own."};
const FunctionSpec write_recipe{
    "write_recipe", write_recipe_params, write_recipe_body, "str",
    "Write the recipe folder of dummy_preprocessor under folder/recipe, a folder of its own."};

}  // namespace feedprobe
