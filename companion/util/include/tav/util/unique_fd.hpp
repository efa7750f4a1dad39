// The one owning type of a file descriptor: the descriptor is closed when
// its owner goes, exactly once, and ownership moves but is never copied;
// and beside it the owning type of a folder stream, which holds a
// descriptor of its own.
//
// Thread rules: an object is used by one thread at a time; distinct objects
// may be used from any threads.
#ifndef TAV_UTIL_UNIQUE_FD_HPP
#define TAV_UTIL_UNIQUE_FD_HPP

#include <dirent.h>
#include <unistd.h>

#include <memory>

namespace tav {
namespace util {

class unique_fd {
public:
    // Owns `fd`; -1 (the default) owns nothing, and so does any other
    // negative value, which a failed open or socket call returns.
    explicit unique_fd(int fd = -1) noexcept : fd_(fd) {}

    // Takes the descriptor of `other`, which then owns nothing.
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}

    // Closes the descriptor owned so far and takes that of `other`.
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    // Closes the descriptor; an error of the close is not reported (call
    // close() first where it matters) and never throws.
    ~unique_fd() { reset(); }

    // Returns the descriptor, still owned; negative when none is.
    int get() const noexcept { return fd_; }

    // Returns whether a descriptor is owned.
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up without closing it and returns it.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the descriptor owned so far and owns `fd` instead.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

    // Closes the descriptor now and returns whether the close succeeded
    // (errno tells why not); owns nothing after, whatever the result.
    bool close() noexcept { return fd_ < 0 || ::close(release()) == 0; }

private:
    int fd_;
};

// Closes a folder stream; the deleter of unique_dir.
struct dir_closer {
    // Closes `d` (closedir, which closes its descriptor too); an error of
    // the close is not reported.
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// The owning type of a folder stream made by opendir or fdopendir: the
// stream and the descriptor it reads are closed when the owner goes. A
// descriptor handed to fdopendir is the stream's once the call succeeds
// (release it from its unique_fd then), and still the caller's when it fails.
using unique_dir = std::unique_ptr<DIR, dir_closer>;

}  // namespace util
}  // namespace tav

#endif
