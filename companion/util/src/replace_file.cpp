// Replacing a file whole through a temporary file in its folder, renamed
// over it, with the durability the caller chooses.
#include <tav/util/replace_file.hpp>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include <tav/util/unique_fd.hpp>

namespace tav {
namespace util {
namespace filesystem {

replace_file_error::replace_file_error(replace_step step, int err, const std::string& what, std::string folder,
                                       std::string temporary, mode_t found)
    : std::system_error(err, std::generic_category(), what),
      step_(step),
      folder_(std::move(folder)),
      temporary_(std::move(temporary)),
      found_(found) {}

replace_file_error::~replace_file_error() = default;

namespace {

// The words of a step, for the error's own message.
const char* step_text(replace_step step) {
    switch (step) {
        case replace_step::naming: return "it names no file";
        case replace_step::refusing: return "it is not a regular file";
        case replace_step::opening_folder: return "opening its folder";
        case replace_step::creating: return "creating a temporary file";
        case replace_step::setting_mode: return "setting the temporary file's mode";
        case replace_step::writing: return "writing the temporary file";
        case replace_step::syncing: return "syncing the temporary file";
        case replace_step::closing: return "closing the temporary file";
        case replace_step::renaming: return "renaming the temporary file over it";
    }
    return "replacing it";
}

// The temporary file of one replacement, in the folder `dir`: closed, and
// removed unless it was renamed into place. Never throws on the way out.
class temporary_file {
public:
    temporary_file(int dir, unique_fd fd, std::string name) : dir_(dir), fd_(std::move(fd)), name_(std::move(name)) {}
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
    ~temporary_file() {
        fd_.reset();
        if (!renamed_) ::unlinkat(dir_, name_.c_str(), 0);
    }
    int fd() const noexcept { return fd_.get(); }
    // Closes the file; false (errno set) when the close reports an error.
    bool close() noexcept { return fd_.close(); }
    // Records that the file now has the target's name and must stay.
    void renamed() noexcept { renamed_ = true; }

private:
    int dir_;
    unique_fd fd_;
    std::string name_;
    bool renamed_ = false;
};

// Six hexadecimal digits, random where the kernel gives randomness, mixed
// with the attempt so that a clash leads to another name.
std::string random_suffix(int attempt) {
    unsigned random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        random = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    char suffix[7];
    std::snprintf(suffix, sizeof suffix, "%06x", (random ^ static_cast<unsigned>(attempt)) & 0xffffffu);
    return suffix;
}

}  // namespace

void replace_file(const upath& path, const std::string& text, const replace_options& options) {
    const std::string target = path.native();
    const auto slash = target.rfind('/');
    std::string folder = ".";
    std::string leaf = target;
    if (slash != std::string::npos) {
        leaf = target.substr(slash + 1);
        folder = target.substr(0, slash);
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        if (folder.empty()) folder = "/";
    }
    std::string temporary;
    const auto fail = [&](replace_step step, int err, mode_t found = 0) {
        const std::string what = "cannot replace \"" + path.utf8() + "\" (" + step_text(step) + ")";
        throw replace_file_error(step, err, what, folder, temporary, found);
    };
    if (leaf.empty() || leaf == "." || leaf == "..") fail(replace_step::naming, EISDIR);

    // The folder is looked up once: the temporary file is made, renamed and
    // synced against this descriptor. Syncing it needs a descriptor that
    // reads; the other steps need only one that names it, which a folder
    // without read permission still gives.
    const int folder_flags =
        (options.durable == durability::file_and_folder ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC;
    const unique_fd dir(::open(folder.c_str(), folder_flags));
    if (!dir) fail(replace_step::opening_folder, errno);

    const bool regular_only = options.target == replaceable::regular_file;
    const auto refuse_unless_regular = [&]() {
        struct stat st;
        if (regular_only && ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(st.st_mode)) {
            fail(replace_step::refusing, EEXIST, st.st_mode);
        }
    };
    refuse_unless_regular();

    // O_EXCL and O_NOFOLLOW: the temporary name is never an existing file or
    // a link someone planted; a clash only means another name is tried.
    const bool exact = options.mode_taken == mode_rule::exact;
    unique_fd fd;
    for (int attempt = 0; !fd; ++attempt) {
        temporary = "." + leaf + "." + random_suffix(attempt);
        fd.reset(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          exact ? 0600 : options.mode));
        if (!fd && (errno != EEXIST || attempt >= 100)) fail(replace_step::creating, errno);
    }
    temporary_file temp(dir.get(), std::move(fd), temporary);
    if (exact && ::fchmod(temp.fd(), options.mode) != 0) fail(replace_step::setting_mode, errno);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(temp.fd(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(replace_step::writing, n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    if (options.durable != durability::none && ::fsync(temp.fd()) != 0) fail(replace_step::syncing, errno);
    if (!temp.close()) fail(replace_step::closing, errno);
    // Looked at again just before the rename: a FIFO or a device put there
    // meanwhile is not replaced either.
    refuse_unless_regular();
    if (::renameat(dir.get(), temporary.c_str(), dir.get(), leaf.c_str()) != 0) fail(replace_step::renaming, errno);
    temp.renamed();
    if (options.durable == durability::file_and_folder) ::fsync(dir.get());
}

}  // namespace filesystem
}  // namespace util
}  // namespace tav
