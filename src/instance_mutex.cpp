// The instance mutex: POSIX record locks on ROOT/.zel_lock through
// Boost.Interprocess, and the pending file ROOT/.zel_pending that names the
// operation of the exclusive holder.
//
// Record locks belong to the process, and closing any descriptor of the
// process on the lock file drops all of them. So nothing here opens the lock
// file except the file_lock itself and the one-off creation when the file is
// missing; the existence test is an lstat.
//
// The instance folder may be writable by others than the tool's user (a tool
// run as root, say). The fixed-name files are therefore never created or
// written through a symbolic link planted at their name (O_NOFOLLOW), and
// the pending file is only written or read when it is a regular file, opened
// without blocking, so that a FIFO planted there cannot hang the tool.
#include <tav/instance/instance_mutex.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/optional.hpp>
#include <boost/throw_exception.hpp>

#include <tav/instance/exceptions.hpp>

namespace tav {
namespace instance {

namespace {

// Closes a descriptor when it goes.
class fd_guard {
public:
    explicit fd_guard(int fd) : fd_(fd) {}
    ~fd_guard() {
        if (fd_ >= 0) ::close(fd_);
    }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool is_regular(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Creates the lock file, empty, when nothing is at its path, and returns its
// native name. A failure to create shows when the file lock opens it.
std::string prepare_lock_file(const upath& path) {
    std::string native = path.native();
    struct stat st;
    if (::lstat(native.c_str(), &st) != 0) {
        const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) ::close(fd);
    }
    return native;
}

// Writes the operation and a line feed to the pending file, replacing what
// it held. Every failure is ignored.
void write_pending_file(const upath& path, const std::string& operation) noexcept {
    try {
        const std::string native = path.native();
        fd_guard fd(::open(native.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
        if (fd.get() < 0 || !is_regular(fd.get())) return;
        const std::string text = operation + "\n";
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    } catch (...) {
    }
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The operation named by the first white-space-delimited word of the pending
// file: "START" or "STOP", and nothing for any other content or any failure.
// Reads in constant memory, whatever the file holds.
boost::optional<std::string> read_pending_operation(const upath& path) noexcept {
    try {
        const std::string native = path.native();
        fd_guard fd(::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0 || !is_regular(fd.get())) return boost::none;

        // A word longer than the longest known name is none of them.
        const std::size_t longest = 5;
        std::string word;
        char buffer[512];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                return boost::none;
            }
            if (n == 0) break;
            bool word_ended = false;
            for (ssize_t i = 0; i < n && !word_ended; ++i) {
                if (is_space(buffer[i])) {
                    word_ended = !word.empty();
                } else if (word.size() == longest) {
                    return boost::none;
                } else {
                    word.push_back(buffer[i]);
                }
            }
            if (word_ended) break;
        }
        if (word == "START" || word == "STOP") return word;
    } catch (...) {
    }
    return boost::none;
}

}  // namespace

exclusive_lock::exclusive_lock(const std::string& operation, boost::interprocess::file_lock& lock,
                               const upath& pending_path,
                               const boost::posix_time::ptime& deadline)
    : lock_(lock, deadline), pending_path_(pending_path) {
    if (!lock_.owns())
        BOOST_THROW_EXCEPTION(ping_pending_operation_error(read_pending_operation(pending_path_)));
    write_pending_file(pending_path_, operation);
}

exclusive_lock::~exclusive_lock() {
    // The pending file goes first, while the lock is still held, so that no
    // later holder's file is removed. The lock member is released after.
    try {
        ::unlink(pending_path_.native().c_str());
    } catch (...) {
    }
}

instance_mutex::instance_mutex(const upath& root)
    : lock_path_(root / u".zel_lock"),
      file_lock_(prepare_lock_file(lock_path_).c_str()),
      pending_path_(root / u".zel_pending") {}

std::shared_ptr<instance_mutex::shared_lock> instance_mutex::acquire_shared_scoped_lock() {
    if (!exclusive_.expired())
        throw std::runtime_error(
            "Internal Error: acquire_shared_scoped_lock(): exclusive lock already held.");
    if (std::shared_ptr<shared_lock> held = shared_.lock()) return held;

    auto lock = std::make_shared<shared_lock>(file_lock_, boost::interprocess::defer_lock);
    shared_ = lock;
    if (!lock->try_lock())
        BOOST_THROW_EXCEPTION(ping_pending_operation_error(read_pending_operation(pending_path_)));
    return lock;
}

std::shared_ptr<exclusive_lock> instance_mutex::acquire_exclusive_scoped_lock(
    const std::string& operation, const boost::posix_time::time_duration& timeout) {
    if (!shared_.expired())
        throw std::runtime_error(
            "Internal Error: acquire_exclusive_scoped_lock(): shared lock already held.");
    if (!exclusive_.expired())
        throw std::runtime_error(
            "Internal Error: acquire_exclusive_scoped_lock(): exclusive lock already held.");

    const boost::posix_time::ptime deadline =
        boost::posix_time::second_clock::universal_time() + timeout;
    auto lock = std::make_shared<exclusive_lock>(operation, file_lock_, pending_path_, deadline);
    exclusive_ = lock;
    return lock;
}

}  // namespace instance
}  // namespace tav
