#include "feedprobe/writing.hpp"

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
    if (images) setitem(columns, s_images, call(list_type, call(list_type, call(getattr(datasets, s_Image)))));
    return call(getattr(datasets, s_Features), columns);
}

constexpr Params write_dataset_params{"folder", Param{"images", default_false}};

Ref write_dataset_body(const Args& args) {
    constexpr auto& p = write_dataset_params;
    Handle folder = args[p["folder"]], images = args[p["images"]];
    Ref path = divide(call(args.lookup(s_Path), folder), "dataset");
    Ref datasets = args.lookup(s_datasets);
    Ref features = sample_features(datasets, truthy(images));
    Ref from_list = getattr(getattr(datasets, s_Dataset), s_from_list);
    Ref rows = args.lookup(s_sample_rows);
    Ref splits = dict_of({{s_train, call(from_list, call(rows, images), kw(s_features, features))},
                          {s_test, call(from_list, call(rows, images), kw(s_features, features))}});
    Ref location = str(path);
    call_method(call(getattr(datasets, s_DatasetDict), splits), s_save_to_disk, location);
    return location;
}

constexpr Params write_recipe_params{"folder"};

Ref write_recipe_body(const Args& args) {
    Ref path = divide(call(args.lookup(s_Path), args[write_recipe_params["folder"]]), "recipe");
    Ref preprocessor = divide(path, "preprocessor");
    call_method(preprocessor, s_mkdir, kw(s_parents, Py_True), kw(s_exist_ok, Py_True));
    call_method(divide(preprocessor, "code.py"), s_write_text, call(args.lookup(s_preprocessor_source)),
                kw(s_encoding, s_utf8));
    Ref meta = call_method(args.lookup(s_json), s_dumps, dict_of({{s_fn_name, s_dummy_preprocessor}}));
    call_method(divide(preprocessor, "meta.json"), s_write_text, meta, kw(s_encoding, s_utf8));
    return str(path);
}

}  // namespace

const FunctionSpec write_dataset{"write_dataset", write_dataset_params, write_dataset_body, "str",
                                 "Save the sample rows as the splits train and test under folder/dataset."};
const FunctionSpec write_recipe{"write_recipe", write_recipe_params, write_recipe_body, "str",
                                "Write the recipe folder of dummy_preprocessor under folder/recipe."};

}  // namespace feedprobe
