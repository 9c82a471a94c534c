/*
 * Creates, fills and swaps folders on disk through POSIX calls, and turns their failures into
 * Python exceptions. A folder counts as feedprobe's own when it is a real directory holding a
 * regular mark file; own_folder and check_replaceable refuse anything else that is in the way. New
 * content is built under a temporary name beside its target and then renamed, so the final name
 * does not show a half-written file. No state is kept in memory: ownership is read from the disk
 * again on each check.
 */
#include "feedprobe/folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "pyapi/ops.hpp"

namespace feedprobe {

using namespace pyapi;

namespace {

// What marks a folder as feedprobe's own.
constexpr const char* mark_name = ".feedprobe";
constexpr std::string_view mark_text = "written by orvane_sdk.fast.train.feedprobe\n";

std::string join(const std::string& folder, std::string_view name) { return folder + "/" + std::string(name); }

// Python picks the OSError subclass from the number, so ENOENT arrives as FileNotFoundError.
// Callers that clean up first save errno beforehand, since close and unlink may overwrite it.
[[noreturn]] void raise_errno(int error, const std::string& path) {
    errno = error;
    Ref name = path_object(path);
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.get());
    raise();
}

// The three arguments fill errno, strerror and filename of the exception, as in an error reported
// by the system.
[[noreturn]] void not_ours(const std::string& path) {
    Ref name = path_object(path);
    Ref error = call(Ref::borrow(PyExc_FileExistsError), integer(EEXIST),
                     text("feedprobe writes only into folders of its own, and this is not one "
                          "(remove it, or give another folder)"),
                     name);
    PyErr_SetObject(PyExc_FileExistsError, error.get());
    raise();
}

// A link named like the mark does not count, and a failed lstat means unmarked. A link in the
// folder part would be followed, which is why callers test S_ISDIR on the folder first.
bool is_marked(const std::string& folder) {
    struct stat info{};
    return lstat(join(folder, mark_name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Writes `content` to a new file at `path` (never an existing one, never through a link).
void write_new(const std::string& path, std::string_view content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) raise_errno(errno, path);
    std::size_t done = 0;
    while (done < content.size()) {
        // write may take only part of the data: if 20 of the mark's 43 bytes go out, done becomes
        // 20 and the next round asks for the other 23.
        const ssize_t wrote = write(fd, content.data() + done, content.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            // A write of zero bytes sets no errno, so it is reported as a full disk instead of
            // being retried forever.
            const int error = wrote < 0 ? errno : ENOSPC;
            close(fd);
            unlink(path.c_str());
            raise_errno(error, path);
        }
        done += static_cast<std::size_t>(wrote);
    }
    // Some file systems report a failed write only at close, so the file is removed in that case
    // too.
    if (close(fd) != 0) {
        const int error = errno;
        unlink(path.c_str());
        raise_errno(error, path);
    }
}

void mark(const std::string& folder) { write_new(join(folder, mark_name), mark_text); }

}  // namespace

// Bytes that do not decode are kept as surrogate escapes, so Python code given this str still
// reaches the same file.
Ref path_object(const std::string& path) {
    return Ref::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

std::string folder_path(Handle folder) {
    Ref path = Ref::steal(PyOS_FSPath(folder.ptr));
    Ref encoded =
        PyBytes_Check(path.get()) ? Ref::borrow(path.get()) : Ref::steal(PyUnicode_EncodeFSDefault(path.get()));
    std::string result(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
    if (result.empty())
        raise(PyExc_ValueError, "folder is empty, which would be the current directory: give a folder (or None)");
    // C calls stop at the first null character and would use a shortened path.
    if (result.find('\0') != std::string::npos) raise(PyExc_ValueError, "folder holds a null character");
    return result;
}

std::string own_folder(const std::string& parent, const char* name) {
    const std::string path = join(parent, name);
    // Creating first and looking afterwards leaves no gap between a test for absence and the
    // creation.
    if (mkdir(path.c_str(), 0755) == 0) {
        mark(path);
        return path;
    }
    if (errno != EEXIST) raise_errno(errno, path);
    struct stat info{};
    if (lstat(path.c_str(), &info) != 0) raise_errno(errno, path);
    if (!S_ISDIR(info.st_mode) || !is_marked(path)) not_ours(path);
    return path;
}

void write_file(const std::string& folder, const char* name, std::string_view content) {
    const std::string path = join(folder, name);
    std::string temporary = join(folder, std::string(".") + name + ".XXXXXX");
    const int fd = mkstemp(temporary.data());
    if (fd < 0) raise_errno(errno, folder);
    // mkstemp serves to find a free name, written over the X's. Its file has mode 0600, so it is
    // dropped and write_new creates the name again with 0644 less the umask; if the name was taken
    // meanwhile, O_EXCL makes that fail.
    close(fd);
    unlink(temporary.c_str());
    write_new(temporary, content);
    // rename replaces the name itself: a link there is replaced, not followed.
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        raise_errno(error, path);
    }
}

std::string new_folder(const std::string& parent) {
    std::string made = join(parent, ".feedprobe-XXXXXX");
    if (mkdtemp(made.data()) == nullptr) raise_errno(errno, parent);
    mark(made);
    return made;
}

void check_replaceable(const std::string& parent, const char* name) {
    const std::string path = join(parent, name);
    struct stat info{};
    // Absence is the one lstat failure that passes; others, such as a parent that cannot be
    // searched, raise.
    if (lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) raise_errno(errno, path);
        return;
    }
    if (!S_ISDIR(info.st_mode) || !is_marked(path)) not_ours(path);
}

void replace_folder(const std::string& parent, const std::string& made, const char* name) {
    check_replaceable(parent, name);
    const std::string path = join(parent, name);
    if (rename(made.c_str(), path.c_str()) == 0) return;
    // rename replaces a directory only when it is empty, and a marked one holds at least its mark,
    // so an existing folder of ours leads past this line.
    if (errno != EEXIST && errno != ENOTEMPTY) raise_errno(errno, path);
    // The old folder of ours goes aside, the new one takes its place, the old is removed.
    std::string aside = join(parent, ".feedprobe-old-XXXXXX");
    if (mkdtemp(aside.data()) == nullptr) raise_errno(errno, parent);
    // The old folder moves inside aside under its own name, so one removal takes both.
    if (rename(path.c_str(), join(aside, name).c_str()) != 0) raise_errno(errno, path);
    if (rename(made.c_str(), path.c_str()) != 0) raise_errno(errno, path);
    remove_folder(aside);
}

void remove_folder(const std::string& path) {
    Ref rmtree = getattr(import_module("shutil"), text("rmtree"));
    call(rmtree, path_object(path));
}

}  // namespace feedprobe
