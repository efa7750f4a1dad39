// Giving what is created inside an instance the instance root's owner when
// the creator runs as root.
#include <tav/util/owner.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tav {
namespace util {
namespace filesystem {

namespace {

// The owner and group of the root folder; false (with errno) when it
// cannot be examined.
bool root_owner(const upath& root, uid_t& uid, gid_t& gid) noexcept {
    try {
        struct stat st;
        if (::stat(root.native().c_str(), &st) != 0) return false;
        uid = st.st_uid;
        gid = st.st_gid;
        return true;
    } catch (...) {
        errno = ENOMEM;
        return false;
    }
}

}  // namespace

int adopt_root_owner(int fd, const upath& root) noexcept {
    if (::geteuid() != 0) return 0;
    uid_t uid;
    gid_t gid;
    if (!root_owner(root, uid, gid)) return errno;
    return ::fchown(fd, uid, gid) == 0 ? 0 : errno;
}

int adopt_root_owner(const upath& path, const upath& root) noexcept {
    if (::geteuid() != 0) return 0;
    uid_t uid;
    gid_t gid;
    if (!root_owner(root, uid, gid)) return errno;
    try {
        return ::fchownat(AT_FDCWD, path.native().c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    } catch (...) {
        return ENOMEM;
    }
}

void create_folders(const upath& dir, const upath& root) {
    const std::string native = dir.native();
    // Every prefix that ends before a '/', then the whole path.
    std::size_t end = native.find('/', native.empty() || native[0] != '/' ? 0 : 1);
    for (;;) {
        const std::string prefix = native.substr(0, end);
        if (!prefix.empty()) {
            if (::mkdir(prefix.c_str(), 0777) == 0) {
                adopt_root_owner(upath(prefix), root);
            } else {
                const int err = errno;
                struct stat st;
                if (err != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                    throw std::system_error(err == EEXIST ? ENOTDIR : err, std::generic_category(),
                                            "cannot create the folder \"" + upath(prefix).utf8() + "\"");
                }
            }
        }
        if (end == std::string::npos) break;
        end = native.find('/', end + 1);
    }
}

}  // namespace filesystem
}  // namespace util
}  // namespace tav
