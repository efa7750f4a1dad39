// Removing a file of the run by its kind, through its folder's descriptor.
#include <tav/instance/run_file_removal.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace tav {
namespace instance {

namespace {

// What kind of file `mode` is, in words; empty for the kinds that are
// removed (a regular file, a socket, a link).
const char* kept_kind(mode_t mode) {
    if (S_ISREG(mode) || S_ISSOCK(mode) || S_ISLNK(mode)) return "";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "of an unknown kind";
}

// The folder and the last component of `path`.
std::pair<std::string, std::string> split(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) return {".", p};
    return {slash == 0 ? "/" : p.substr(0, slash), p.substr(slash + 1)};
}

std::string refusal_text(const run_file& f, const char* kind) {
    return f.path.utf8() + " (" + f.what + ") is " + kind +
           ", not a file of the run, and is kept: only a regular file, a socket or a link is deleted at that name";
}

// A descriptor closed when it goes out of scope.
struct folder_fd {
    int fd;
    ~folder_fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string run_file_refusal(const run_file& f) {
    struct stat st;
    if (::lstat(f.path.native().c_str(), &st) != 0) return std::string();
    const char* kind = kept_kind(st.st_mode);
    return *kind ? refusal_text(f, kind) : std::string();
}

bool remove_run_file(const run_file& f, std::string& refusal) {
    refusal.clear();
    const auto parts = split(f.path.native());
    const auto fail = [&](int err, const std::string& doing) -> bool {
        throw std::system_error(err, std::generic_category(), "cannot " + doing + " " + f.path.utf8());
    };
    // The folder once, then the name in it looked at and removed there.
    folder_fd folder{::open(parts.first.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0) return errno == ENOENT ? true : fail(errno, "open the folder of");
    struct stat st;
    if (::fstatat(folder.fd, parts.second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? true : fail(errno, "examine");
    }
    const char* kind = kept_kind(st.st_mode);
    if (*kind) {
        refusal = refusal_text(f, kind);
        return false;
    }
    // unlinkat without AT_REMOVEDIR never removes a folder, should one
    // have been put at the name since it was looked at.
    if (::unlinkat(folder.fd, parts.second.c_str(), 0) != 0 && errno != ENOENT) {
        if (errno == EISDIR || errno == EPERM) {
            struct stat now;
            if (::fstatat(folder.fd, parts.second.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(now.st_mode)) {
                refusal = refusal_text(f, "a folder");
                return false;
            }
        }
        fail(errno, "delete");
    }
    return true;
}

run_files_kept_error::run_files_kept_error(std::vector<run_file> deleted, std::vector<run_file> kept,
                                           const std::string& what)
    : std::system_error(EEXIST, std::generic_category()),
      deleted_(std::move(deleted)),
      kept_(std::move(kept)),
      text_(what) {}

run_files_kept_error::~run_files_kept_error() = default;

const char* run_files_kept_error::what() const noexcept { return text_.c_str(); }

}  // namespace instance
}  // namespace tav
