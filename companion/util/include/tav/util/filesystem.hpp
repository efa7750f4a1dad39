// File facilities over upath: existence, removal, folder creation, listing,
// and a scoped file that removes itself.
//
// Thread rules: every function may be called from any thread; each acts on
// the file system as it is at the call.
//
// Nothing here follows a symbolic link when it removes: a link is removed
// itself, never the file or folder it points to.
#ifndef TAV_UTIL_FILESYSTEM_HPP
#define TAV_UTIL_FILESYSTEM_HPP

#include <sys/types.h>

#include <string>
#include <vector>

#include <tav/util/export.hpp>
#include <tav/util/upath.hpp>

namespace tav {
namespace util {
namespace filesystem {

// Whether a file, folder or link of any kind is at the path (lstat; never
// opens the file).
TAV_UTIL_API bool exists(const upath& path);

// Removes one file or link (not a folder); returns false when nothing was
// there; throws std::system_error on any other failure.
TAV_UTIL_API bool remove(const upath& path);

// Removes a file, a link, or a folder with everything below it, never
// following links. A missing path is not an error. Throws std::system_error
// on failure.
TAV_UTIL_API void force_remove_all(const upath& path);

// The components of a path in order, with empty and "." ones left out
// ("/a//./b/" gives "a" and "b"); ".." is kept as a component. Asks nothing
// of the file system.
TAV_UTIL_API std::vector<std::string> path_components(const std::string& path);

// Opens `relative` (a path below the folder `dirfd`, no ".." and no leading
// "/") with `flags` (O_CLOEXEC and O_NOFOLLOW added) and `mode`, following
// no link at any step: with openat2 and RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS, or one component at a time with O_NOFOLLOW where the
// kernel has no openat2. Returns the new descriptor, or -1 with errno set
// (ELOOP for a link on the way or at the end, EXDEV or EINVAL for a name
// that leaves the folder).
TAV_UTIL_API int open_beneath(int dirfd, const std::string& relative, int flags, mode_t mode = 0);

// Opens `file` as open_beneath does relative to the folder `root` when
// `file` lies lexically below `root` (both absolute, `root` opened by its
// path); a file elsewhere by its path, with O_NOFOLLOW for its last
// component only. Returns the descriptor, or -1 with errno set.
TAV_UTIL_API int open_below(const upath& root, const upath& file, int flags, mode_t mode = 0);

// Creates `dir` and every missing folder above it (mode 0777 less the
// umask); folders that exist are left as they are. Throws std::system_error
// naming the folder that cannot be created.
TAV_UTIL_API void create_folders(const upath& dir);

// The entries of one folder, one level deep, in the order the system lists
// them ("." and ".." left out). Throws std::system_error when the folder
// cannot be listed.
TAV_UTIL_API std::vector<dir_entry> list_directory(const upath& dir);

// Whether a walk over a folder follows a symbolic link at the folder's own
// name (links inside the folder are entries like any other).
enum class link_policy {
    follow,  // list the folder the link points to
    refuse,  // fail with ELOOP: for walks that remove what they find
};

// Calls `visit` with the file name of each entry of the folder, in listing
// order, without building a list; a return of false stops the walk.
// Throws std::system_error when the folder cannot be opened (with
// link_policy::refuse, also when its name is a symbolic link).
template <class Visit>
void for_each_entry(const upath& dir, Visit&& visit, link_policy links = link_policy::follow);

// A file whose destructor removes it (failures ignored), made for a file
// that its maker has just written: the file at the path when the object is
// made (its device and inode) is the one removed, and only while the path
// still names it and it is no link. Whatever else is at the path by then
// (another file renamed over it, a link) stays; so does anything when the
// path named nothing or a link at the start. Moving transfers the duty; a
// default-made object removes nothing.
class TAV_UTIL_API scoped_file {
public:
    scoped_file() = default;
    explicit scoped_file(upath path);
    ~scoped_file();

    scoped_file(scoped_file&& other) noexcept;
    scoped_file& operator=(scoped_file&& other) noexcept;
    scoped_file(const scoped_file&) = delete;
    scoped_file& operator=(const scoped_file&) = delete;

    // The path that will be removed.
    const upath& path() const { return path_; }

    // Gives up the duty to remove the file.
    void release() { path_ = upath(); }

private:
    upath path_;
    // The identity of the file to remove; meaningless while path_ is empty.
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace filesystem
}  // namespace util
}  // namespace tav

#include <tav/util/detail/for_each_entry.hpp>

#endif
