// The folders feedprobe writes into: folders of its own, marked as such, and
// files written whole under a temporary name and renamed into place, so that
// nothing is ever written through a symbolic link or into a user's folder.
#pragma once

#include <string>

#include "pyapi/ref.hpp"

namespace feedprobe {

// `folder` (str, bytes or os.PathLike) as a file-system path; ValueError for
// an empty one, which would name the current directory.
std::string folder_path(pyapi::Handle folder);

// `parent/name` as a folder of feedprobe's own: made (with its mark) when
// absent; FileExistsError when something else is there, a symbolic link
// included. Returns its path.
std::string own_folder(const std::string& parent, const char* name);

// `folder/name` holding exactly `content`, replacing what feedprobe wrote
// there before; the folder must be one of its own.
void write_file(const std::string& folder, const char* name, std::string_view content);

// Moves the folder `made` (a new folder of feedprobe's in `parent`, marked)
// to `parent/name`, in place of the folder of its own that was there.
void replace_folder(const std::string& parent, const std::string& made, const char* name);

// FileExistsError unless `parent/name` is absent or a folder of feedprobe's own.
void check_replaceable(const std::string& parent, const char* name);

// Removes the folder at `path` and everything in it (shutil.rmtree).
void remove_folder(const std::string& path);

// A new, empty, marked folder of feedprobe's in `parent` under a temporary name.
std::string new_folder(const std::string& parent);

// The path as a Python str (for return values and error messages).
pyapi::Ref path_object(const std::string& path);

}  // namespace feedprobe
