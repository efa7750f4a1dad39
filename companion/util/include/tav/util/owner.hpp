// The owner of what is created inside an instance folder. A tool run as
// root on an instance that belongs to a service user must leave nothing
// behind that this user cannot use (a root-owned lock file would lock the
// owner out for good), so every file and folder the library, the tools or
// the stand-in server create inside an instance is given the owner and
// group of the instance root when the creating process has effective UID 0.
// For any other caller nothing changes: a new file already belongs to the
// user who made it, and only root may give it away.
//
// Thread rules: the functions keep no state and may be called from any
// thread.
#ifndef TAV_UTIL_OWNER_HPP
#define TAV_UTIL_OWNER_HPP

#include <tav/util/export.hpp>
#include <tav/util/upath.hpp>

namespace tav {
namespace util {
namespace filesystem {

// When the caller's effective UID is 0, gives the file open on `fd` the
// owner and group of the folder `root` (followed if it is a link); does
// nothing otherwise. Returns 0, or the errno value of the failed stat or
// fchown (the file then keeps its owner). Call it on a new descriptor
// before anything is written through it.
TAV_UTIL_API int adopt_root_owner(int fd, const upath& root) noexcept;

// As above for the file or folder at `path`, never following a link at
// that name (a link planted there is changed itself, not its target).
TAV_UTIL_API int adopt_root_owner(const upath& path, const upath& root) noexcept;

// Creates `dir` and every missing folder above it (mode 0777 less the
// umask), each new one given the root's owner as above; folders that exist
// are left as they are. Throws std::system_error naming the folder that
// cannot be created.
TAV_UTIL_API void create_folders(const upath& dir, const upath& root);

}  // namespace filesystem
}  // namespace util
}  // namespace tav

#endif
