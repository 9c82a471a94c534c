// The notes for the mistakes a new user makes first, each naming the fix in
// one line. Each takes the exception on its way out and what the failed step
// worked on, and returns the note, or an empty Ref unless exact checks make the
// cause certain. Used with pyapi::noting, on error paths only.
#pragma once

#include "pyapi/names.hpp"
#include "pyapi/ref.hpp"

namespace feed {

// A recipe file that could not be opened: the recipe folder's layout.
pyapi::Ref recipe_file_note(pyapi::Handle error, pyapi::Handle path);
// `meta["fn_name"]` failed: meta.json is not an object naming the function.
pyapi::Ref meta_note(pyapi::Handle error, pyapi::Handle meta, pyapi::Handle meta_path);
// `load_from_disk(dataset_path)` failed on something that is not a path, or on a file.
pyapi::Ref dataset_path_note(pyapi::Handle error, pyapi::Handle dataset_path);
// `data[split]` failed: the saved dataset lacks the split, or is one Dataset.
pyapi::Ref split_note(pyapi::Handle error, pyapi::Handle data, pyapi::Handle dataset_path);
// The preprocessor failed on `row`: a column it asks for that the row lacks, a
// role the chat records do not know, or messages stored as a JSON string.
pyapi::Ref preprocessor_note(pyapi::Handle error, pyapi::Handle row);
// `detect_response_template(tokenizer)` failed on a tokenizer without a chat template.
pyapi::Ref chat_template_note(pyapi::Handle error, pyapi::Handle tokenizer);
// Reading the chat record failed on what the preprocessor returned.
pyapi::Ref record_note(pyapi::Handle error, pyapi::Handle record);
// Gathering the items failed because their fields were removed on the way.
pyapi::Ref fields_note(pyapi::Handle error, pyapi::Handle examples);
// Gathering the items failed because there were none.
pyapi::Ref empty_batch_note(pyapi::Handle error, pyapi::Handle examples);
// The tokenizer or processor call failed for want of a pad token in `tokenizer`
// (the one that pads; null when there is none to ask).
pyapi::Ref tokenizer_call_note(pyapi::Handle error, pyapi::Handle tokenizer);
// trainfeed's processor call failed on `images` because the processor reads an image token of its
// own (`processor.image_token`), which no prompt holds, not the numbered markers the prompts carry.
pyapi::Ref markers_unread_note(pyapi::Handle error, pyapi::Handle processor, pyapi::Handle prompt,
                               pyapi::Handle images);

}  // namespace feed
