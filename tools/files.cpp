// Files and paths of the tools: absolute paths, roots told apart by the
// folder they open, and the atomic replacement of a file.
#include "files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <tav/instance/instance_root.hpp>
#include <tav/util/unique_fd.hpp>

namespace zel {

namespace fs = std::filesystem;

std::string absolute_path(const std::string& path) {
    std::string text = fs::absolute(fs::path(path)).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::vector<std::string> distinct_roots(const std::vector<std::string>& roots) {
    std::vector<std::string> kept;
    std::set<std::string> paths;
    std::set<std::pair<dev_t, ino_t>> files;
    for (const auto& root : roots) {
        // A folder that opens is the folder the kernel finds (".." taken
        // after the links before it); another path only by its spelling,
        // the current folder prefixed.
        try {
            const tav::instance::instance_root folder{tav::util::upath(root)};
            if (!files.insert({folder.device(), folder.inode()}).second) continue;
        } catch (const std::system_error&) {
            std::string path = fs::absolute(fs::path(root)).string();
            while (path.size() > 1 && path.back() == '/') path.pop_back();
            if (!paths.insert(path).second) continue;
        }
        kept.push_back(root);
    }
    return kept;
}

namespace {

// The temporary file of write_file_atomically, in the folder `dir`:
// closed, and removed unless it was renamed into place.
class temporary_file {
public:
    temporary_file(int dir, int fd, std::string name) : dir_(dir), fd_(fd), name_(std::move(name)) {}
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
    ~temporary_file() {
        fd_.reset();
        if (!renamed_) ::unlinkat(dir_, name_.c_str(), 0);
    }
    int fd() const { return fd_.get(); }
    const std::string& name() const { return name_; }
    // Closes the file; false (errno set) when the close reports an error.
    bool close() { return fd_.close(); }
    void renamed() { renamed_ = true; }

private:
    int dir_;
    tav::util::unique_fd fd_;
    std::string name_;
    bool renamed_ = false;
};

// What kind of file `mode` is, in words, for a refusal.
const char* kind_text(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a link";
    return "not a regular file";
}

}  // namespace

void write_file_atomically(const std::string& path, const std::string& text) {
    const fs::path target(path);
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string leaf = target.filename().string();
    const auto fail = [&](const std::string& doing, int err) {
        throw std::runtime_error("Cannot write " + path + " (" + doing + "): " + std::strerror(err) +
                                 "; the file is left as it was.");
    };
    if (leaf.empty() || leaf == "." || leaf == "..") fail("it names a folder", EISDIR);
    // The folder is looked up once: the temporary file is made, renamed
    // and synced against this descriptor.
    const tav::util::unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) fail("opening the folder " + folder.string(), errno);
    struct stat st;
    if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        throw std::runtime_error("Cannot write " + path + ": it is " + kind_text(st.st_mode) +
                                 ", and only a regular file is replaced; it is left as it was.");
    }
    std::string name;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        unsigned random = 0;
        if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            random = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
        }
        char suffix[7];
        std::snprintf(suffix, sizeof suffix, "%06x", (random ^ static_cast<unsigned>(attempt)) & 0xffffffu);
        name = "." + leaf + "." + suffix;
        fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) {
            fail("creating a temporary file in " + folder.string(), errno);
        }
    }
    temporary_file temp(dir.get(), fd, name);
    const std::string shown = (folder / name).string();
    if (::fchmod(temp.fd(), 0644) != 0) fail("setting the mode of " + shown, errno);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(temp.fd(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("writing " + shown, errno);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(temp.fd()) != 0) fail("syncing " + shown, errno);
    if (!temp.close()) fail("closing " + shown, errno);
    // Looked at again just before the rename: a FIFO or a device put there
    // meanwhile is not replaced either.
    if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        throw std::runtime_error("Cannot write " + path + ": it is " + kind_text(st.st_mode) +
                                 ", and only a regular file is replaced; it is left as it was.");
    }
    if (::renameat(dir.get(), name.c_str(), dir.get(), leaf.c_str()) != 0) fail("renaming " + shown + " to it", errno);
    temp.renamed();
    // The rename is durable once the folder is synced; the new file is in
    // place already, so a folder that cannot be synced is no failure.
    ::fsync(dir.get());
}

}  // namespace zel
