// Removing a file of the run by its kind, through its folder's descriptor.
#include <tav/instance/run_file_removal.hpp>

#include <tav/instance/instance_root.hpp>
#include <tav/util/unique_fd.hpp>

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

// Opens the folder of `f` into `folder` and looks at `f` in it. Returns the
// refusal (empty when it may go); `gone` when there is nothing to remove.
std::string examine(const run_file& f, const util::upath& root, util::unique_fd& folder, std::string& leaf, bool& gone) {
    const auto parts = split(f.path.native());
    leaf = parts.second;
    gone = false;
    folder.reset(open_instance_file(root, util::upath(parts.first), O_PATH | O_DIRECTORY));
    if (!folder) {
        const int err = errno;
        if (err == ELOOP) {
            return f.path.utf8() + " (" + f.what + ") lies behind a link (" + parts.first +
                   " is reached through one), and is kept: nothing is deleted through a link";
        }
        if (err == ENOENT || err == ENOTDIR) {
            gone = true;
            return std::string();
        }
        throw std::system_error(err, std::generic_category(), "cannot open the folder of " + f.path.utf8());
    }
    struct stat st;
    if (::fstatat(folder.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            gone = true;
            return std::string();
        }
        throw std::system_error(errno, std::generic_category(), "cannot examine " + f.path.utf8());
    }
    const char* kind = kept_kind(st.st_mode);
    return *kind ? refusal_text(f, kind) : std::string();
}

}  // namespace

std::string run_file_refusal(const run_file& f, const util::upath& root) {
    util::unique_fd folder;
    std::string leaf;
    bool gone = false;
    try {
        return examine(f, root, folder, leaf, gone);
    } catch (const std::system_error&) {
        return std::string();  // the removal itself reports it
    }
}

bool remove_run_file(const run_file& f, const util::upath& root, std::string& refusal) {
    util::unique_fd folder;
    std::string leaf;
    bool gone = false;
    refusal = examine(f, root, folder, leaf, gone);
    if (!refusal.empty()) return false;
    if (gone) return true;
    // unlinkat without AT_REMOVEDIR never removes a folder, should one
    // have been put at the name since it was looked at.
    if (::unlinkat(folder.get(), leaf.c_str(), 0) != 0 && errno != ENOENT) {
        const int err = errno;
        struct stat now;
        if ((err == EISDIR || err == EPERM) && ::fstatat(folder.get(), leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(now.st_mode)) {
            refusal = refusal_text(f, "a folder");
            return false;
        }
        throw std::system_error(err, std::generic_category(), "cannot delete " + f.path.utf8());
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
