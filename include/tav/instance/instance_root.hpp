// An opened instance root: the folder descriptor that a program acting on
// one instance decides on and works through. Whose the instance is, which
// folder it is and where the kernel finds it are all taken from this one
// descriptor, so that a link or a folder swapped on the root's path after it
// was opened cannot make the program decide on one folder and act on
// another. Files inside the instance are opened relative to it without
// following a link at any step.
//
// Errors: opening the root throws std::system_error naming the path;
// opening a file inside it (open_inside, open_instance_file) returns -1
// with errno set, as open(2) does.
//
// Thread rules: an instance_root is a value that owns its descriptor; it may
// be read from several threads at once, and moved or destroyed by one.
#ifndef TAV_INSTANCE_INSTANCE_ROOT_HPP
#define TAV_INSTANCE_INSTANCE_ROOT_HPP

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include <tav/instance/export.hpp>
#include <tav/util/upath.hpp>

namespace tav {
namespace instance {

// One instance root, opened once (O_RDONLY | O_DIRECTORY | O_CLOEXEC) by the
// path the caller gave.
class TAV_INSTANCE_API instance_root {
public:
    // Opens the folder `path` names (links on the way followed, as the
    // caller named it) and examines the descriptor. Throws std::system_error
    // naming the path when it cannot be opened or is not a folder.
    explicit instance_root(const util::upath& path);

    // Closes the descriptor.
    ~instance_root();

    // The descriptor moves with the object; the object moved from holds none.
    instance_root(instance_root&& other) noexcept;
    instance_root& operator=(instance_root&& other) noexcept;
    instance_root(const instance_root&) = delete;
    instance_root& operator=(const instance_root&) = delete;

    // The folder descriptor (-1 after a move).
    int fd() const noexcept { return fd_; }

    // The path the folder was opened by, as given.
    const util::upath& opened_by() const noexcept { return opened_by_; }

    // The folder's absolute path as the kernel resolved it when it was opened
    // (the descriptor's own path): no link and no ".." in it.
    const util::upath& path() const noexcept { return path_; }

    // The folder's device, inode, owner, group and mode, from fstat of the
    // descriptor.
    dev_t device() const noexcept { return st_.st_dev; }
    ino_t inode() const noexcept { return st_.st_ino; }
    uid_t owner() const noexcept { return st_.st_uid; }
    gid_t group() const noexcept { return st_.st_gid; }
    mode_t mode() const noexcept { return st_.st_mode; }

    // Walks path() from "/" one folder at a time without following links and
    // tells why it may not be acted on through that path by `acting` (a
    // user ID): it no longer leads to this folder (device and inode), or one
    // of its names can be changed by a user other than root and `acting` (a
    // folder on the way that such a user owns, or that its group or everyone
    // may write, a sticky folder protecting only what root or `acting`
    // owns). Returns an empty text when neither is the case.
    std::string path_refusal(uid_t acting) const;

    // Opens `relative` (a path inside the root, no ".." and no leading "/")
    // relative to the descriptor with `flags` (O_CLOEXEC and O_NOFOLLOW are
    // added) and `mode`, following no link at any step: with openat2 and
    // RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or one component at a time with
    // O_NOFOLLOW where the kernel has no openat2. Returns the new
    // descriptor, or -1 with errno set (ELOOP for a link on the way, EXDEV
    // or EINVAL for a name that leaves the root).
    int open_inside(const std::string& relative, int flags, mode_t mode = 0) const;

private:
    int fd_ = -1;
    util::upath opened_by_;
    util::upath path_;
    struct stat st_ {};
};

// Opens `file`, a file of the instance whose root is `root` (both absolute,
// `root` as the kernel resolves it), with `flags` (O_CLOEXEC and O_NOFOLLOW
// added) and `mode`. A file below the root is opened relative to the root's
// folder without following a link at any step below it (as
// instance_root::open_inside does); a file elsewhere (a configured place
// outside the root, reached with the identity the caller acts with) by its
// path, a link at its last component not followed. Returns the descriptor,
// or -1 with errno set (ELOOP for a link on the way).
TAV_INSTANCE_API int open_instance_file(const util::upath& root, const util::upath& file, int flags,
                                        mode_t mode = 0);

}  // namespace instance
}  // namespace tav

#endif
