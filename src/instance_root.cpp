// The opened instance root: one descriptor, examined once, and the files
// inside it reached relative to it without following links.
#include <tav/instance/instance_root.hpp>

#include <tav/util/filesystem.hpp>
#include <tav/util/unique_fd.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace tav {
namespace instance {

namespace {

// The folder's own path from /proc/self/fd, as the kernel resolved it.
std::string kernel_path(int fd, const std::string& opened_by) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot tell the path of the folder " + opened_by + " (" + link + ")");
        }
        if (static_cast<std::size_t>(n) < buffer.size()) {
            std::string text(buffer.data(), static_cast<std::size_t>(n));
            if (text.empty() || text.front() != '/') {
                throw std::system_error(ENOENT, std::generic_category(),
                                        "the folder " + opened_by + " has no path (" + text + ")");
            }
            return text;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// "uid N" for a user ID.
std::string uid_text(uid_t uid) { return "uid " + std::to_string(uid); }

}  // namespace

instance_root::instance_root(const util::upath& path) : opened_by_(path) {
    const std::string native = path.native();
    util::unique_fd fd(::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open the folder " + native);
    }
    if (::fstat(fd.get(), &st_) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot examine the folder " + native);
    }
    path_ = util::upath(kernel_path(fd.get(), native));
    fd_ = fd.release();
}

instance_root::~instance_root() {
    if (fd_ >= 0) ::close(fd_);
}

instance_root::instance_root(instance_root&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      opened_by_(std::move(other.opened_by_)),
      path_(std::move(other.path_)),
      st_(other.st_) {}

instance_root& instance_root::operator=(instance_root&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        opened_by_ = std::move(other.opened_by_);
        path_ = std::move(other.path_);
        st_ = other.st_;
    }
    return *this;
}

std::string instance_root::path_refusal(uid_t acting) const {
    const std::string native = path_.native();
    const auto trusted = [acting](uid_t uid) { return uid == 0 || uid == acting; };
    util::unique_fd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return std::string("cannot open / (") + std::strerror(errno) + ")";
    std::string walked;
    // Each folder is examined once: the child of one step is the parent of
    // the next.
    struct stat parent;
    if (::fstat(folder.get(), &parent) != 0) return "cannot examine /";
    for (const auto& name : util::filesystem::path_components(native)) {
        const std::string parent_text = walked.empty() ? "/" : walked;
        walked += "/" + name;
        util::unique_fd next(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            const int err = errno;
            return walked + " no longer leads to the folder that was opened (" + std::strerror(err) + ")";
        }
        struct stat child;
        if (::fstat(next.get(), &child) != 0) return "cannot examine " + walked;
        // Who may rename or replace `name` in its folder: the folder's
        // owner, and whoever may write the folder unless it is sticky, in
        // which case also the owner of `name`.
        if (!trusted(parent.st_uid)) {
            return parent_text + " belongs to " + uid_text(parent.st_uid) + ", who could put another folder at " +
                   walked;
        }
        const bool shared = (parent.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (shared && !(parent.st_mode & S_ISVTX)) {
            return parent_text + " may be written by " +
                   ((parent.st_mode & S_IWOTH) ? std::string("every user")
                                               : "the members of gid " + std::to_string(parent.st_gid)) +
                   ", who could put another folder at " + walked;
        }
        if (shared && !trusted(child.st_uid)) {
            return walked + " belongs to " + uid_text(child.st_uid) + ", who may replace it in the sticky folder " +
                   parent_text;
        }
        folder.reset(next.release());
        parent = child;
    }
    const struct stat& end = parent;
    if (end.st_dev != st_.st_dev || end.st_ino != st_.st_ino) {
        return native + " no longer names the folder that was opened";
    }
    return std::string();
}

int instance_root::open_inside(const std::string& relative, int flags, mode_t mode) const {
    return util::filesystem::open_beneath(fd_, relative, flags, mode);
}

int open_instance_file(const util::upath& root, const util::upath& file, int flags, mode_t mode) {
    return util::filesystem::open_below(root, file, flags, mode);
}

}  // namespace instance
}  // namespace tav
