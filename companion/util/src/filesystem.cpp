// File facilities over upath: existence, removal without following links,
// folder creation and listing, and the self-removing scoped file.
#include <tav/util/filesystem.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <tav/i18n/convert.hpp>
#include <tav/util/unique_fd.hpp>

namespace tav {
namespace util {
namespace filesystem {

std::vector<std::string> path_components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(begin, end - begin);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        begin = end + 1;
    }
    return parts;
}

namespace {

[[noreturn]] void fail(int err, const char* what, const std::string& path) {
    throw std::system_error(err, std::generic_category(), std::string(what) + " \"" + path + "\"");
}

// Unlinks the file of a scoped_file when the path still names that file
// and it is no link; a destructor must not throw, so every failure
// (allocation included) is dropped.
void unlink_quietly(const upath& path, dev_t device, ino_t inode) noexcept {
    if (path.empty()) return;
    try {
        const std::string native = path.native();
        struct stat st;
        if (::lstat(native.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_dev != device ||
            st.st_ino != inode) {
            return;
        }
        ::unlink(native.c_str());
    } catch (...) {
    }
}

// Removes everything inside the open folder `dir` (depth first), never
// following a link: a link is unlinked itself. `shown` is the folder's path
// for messages.
void empty_folder(unique_fd dir, const std::string& shown) {
    const unique_dir stream(::fdopendir(dir.get()));
    if (!stream) fail(errno, "cannot list folder", shown);
    dir.release();  // the stream's now
    DIR* const d = stream.get();

    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) fail(errno, "cannot list folder", shown);
            return;
        }
        const char* leaf = e->d_name;
        if (std::strcmp(leaf, ".") == 0 || std::strcmp(leaf, "..") == 0) continue;
        const std::string child = shown + "/" + leaf;

        struct stat st;
        if (::fstatat(dirfd(d), leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            fail(errno, "cannot examine", child);
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW: a folder swapped for a link since fstatat is not
            // entered; it is unlinked below as the link it now is.
            unique_fd sub(::openat(dirfd(d), leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub) {
                empty_folder(std::move(sub), child);
                if (::unlinkat(dirfd(d), leaf, AT_REMOVEDIR) != 0 && errno != ENOENT) {
                    fail(errno, "cannot remove folder", child);
                }
                continue;
            }
            if (errno == ENOENT) continue;
            if (errno != ELOOP && errno != ENOTDIR) fail(errno, "cannot open folder", child);
        }
        if (::unlinkat(dirfd(d), leaf, 0) != 0 && errno != ENOENT) fail(errno, "cannot remove", child);
    }
}

// The native path without trailing slashes, which would make the system
// follow a link at the last component.
std::string strip_trailing_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

bool exists(const upath& path) {
    struct stat st;
    return ::lstat(path.native().c_str(), &st) == 0;
}

bool remove(const upath& path) {
    const std::string p = path.native();
    if (::unlink(p.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    fail(errno, "cannot remove", p);
}

void force_remove_all(const upath& path) {
    const std::string p = strip_trailing_slashes(path.native());
    if (p.empty()) return;
    // Most paths name a file or a link: one unlink removes it (never
    // following a link) and nothing needs looking at. A folder, and every
    // failure, take the full way below, which tells them apart.
    if (::unlink(p.c_str()) == 0 || errno == ENOENT) return;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        fail(errno, "cannot examine", p);
    }
    if (S_ISDIR(st.st_mode)) {
        unique_fd dir(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir) {
            empty_folder(std::move(dir), p);
            if (::rmdir(p.c_str()) != 0 && errno != ENOENT) fail(errno, "cannot remove folder", p);
            return;
        }
        if (errno == ENOENT) return;
        if (errno != ELOOP && errno != ENOTDIR) fail(errno, "cannot open folder", p);
    }
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) fail(errno, "cannot remove", p);
}

int open_beneath(int dirfd, const std::string& relative, int flags, mode_t mode) {
    const std::vector<std::string> parts = path_components(relative);
    if (parts.empty() || relative.front() == '/') {
        errno = EINVAL;
        return -1;
    }
    for (const auto& p : parts) {
        if (p == "..") {
            errno = EXDEV;
            return -1;
        }
    }
    flags |= O_CLOEXEC | O_NOFOLLOW;
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<unsigned long long>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    // A link at the last name reads as "not a folder" with O_NOFOLLOW and
    // O_DIRECTORY; it is told as the link it is.
    const auto link_at_end = [&]() {
        struct stat st;
        if (errno == ENOTDIR && ::fstatat(dirfd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            errno = ELOOP;
        }
        return -1;
    };
    for (;;) {
        const long fd = ::syscall(SYS_openat2, dirfd, relative.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno != ENOSYS && errno != EPERM) return link_at_end();
        break;  // no openat2 (or a filter refusing it): one component at a time
    }
    unique_fd folder(::dup(dirfd));
    if (folder.get() < 0) return -1;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        unique_fd next(::openat(folder.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            if (errno == ENOTDIR) {
                // A link on the way reads as "not a folder" with O_NOFOLLOW
                // and O_DIRECTORY; tell it as the link it is.
                struct stat st;
                if (::fstatat(folder.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                    errno = ELOOP;
                }
            }
            return -1;
        }
        folder = std::move(next);
    }
    const int fd = ::openat(folder.get(), parts.back().c_str(), flags, mode);
    return fd >= 0 ? fd : link_at_end();
}

int open_below(const upath& root, const upath& file, int flags, mode_t mode) {
    std::string top = root.native();
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    const std::string path = file.native();
    flags |= O_CLOEXEC | O_NOFOLLOW;
    if (top.empty() || path.size() <= top.size() + 1 || path.compare(0, top.size(), top) != 0 ||
        (top != "/" && path[top.size()] != '/')) {
        return ::open(path.c_str(), flags, mode);
    }
    const unique_fd folder(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return -1;
    return open_beneath(folder.get(), path.substr(top == "/" ? 1 : top.size() + 1), flags, mode);
}

void create_folders(const upath& dir) {
    const std::string native = dir.native();
    // Every prefix that ends before a '/', then the whole path.
    std::size_t end = native.find('/', native.empty() || native[0] != '/' ? 0 : 1);
    for (;;) {
        const std::string prefix = native.substr(0, end);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0) {
            const int err = errno;
            struct stat st;
            if (err != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                fail(err == EEXIST ? ENOTDIR : err, "cannot create the folder", upath(prefix).utf8());
            }
        }
        if (end == std::string::npos) break;
        end = native.find('/', end + 1);
    }
}

std::vector<dir_entry> list_directory(const upath& dir) {
    std::vector<dir_entry> entries;
    for_each_entry(dir, [&](const char* leaf) {
        std::u16string name = i18n::native_filesystem_to_ustring(leaf);
        upath full = dir / name;
        entries.push_back(dir_entry{std::move(name), std::move(full)});
        return true;
    });
    return entries;
}

scoped_file::scoped_file(upath path) : path_(std::move(path)) {
    struct stat st;
    if (path_.empty() || ::lstat(path_.native().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
        // Nothing of its maker's is there to remove.
        path_ = upath();
        return;
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
}

scoped_file::~scoped_file() { unlink_quietly(path_, device_, inode_); }

scoped_file::scoped_file(scoped_file&& other) noexcept
    : path_(std::move(other.path_)), device_(other.device_), inode_(other.inode_) {
    other.path_ = upath();
}

scoped_file& scoped_file::operator=(scoped_file&& other) noexcept {
    if (this != &other) {
        unlink_quietly(path_, device_, inode_);
        path_ = std::move(other.path_);
        device_ = other.device_;
        inode_ = other.inode_;
        other.path_ = upath();
    }
    return *this;
}

}  // namespace filesystem
}  // namespace util
}  // namespace tav
