// The instance mutex: POSIX record locks on ROOT/.zel_lock through
// Boost.Interprocess, and the pending file ROOT/.zel_pending that names the
// operation of the exclusive holder.
//
// Record locks belong to the process, and closing any descriptor of the
// process on the lock file drops all of them. So nothing here opens the lock
// file except the file_lock itself and the one-off creation when the file is
// missing; the existence test is an lstat.
//
// A tool that only reads the instance opens the mutex with
// lock_access::reading. A record lock for reading only needs a descriptor
// open for reading, so when the lock file cannot be opened for writing (a
// user who may only read the instance, a read-only mount) it is opened for
// reading, and when it is absent and cannot be created the mutex has no
// file at all and hands out shared lock objects that own nothing.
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

#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <cstring>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/errinfo_file_name.hpp>
#include <boost/exception/info.hpp>
#include <boost/interprocess/exceptions.hpp>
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

namespace ipc = boost::interprocess;

// Boost.Interprocess opens a file_lock for reading and writing only. The
// handle of a file_lock made without a file is set to a descriptor opened
// here instead; it is reached through an explicit instantiation, in which
// access checks do not apply, and the file_lock closes it as its own.
struct file_lock_handle {
    typedef ipc::file_handle_t ipc::file_lock::*type;
};
file_lock_handle::type member(file_lock_handle);
template <typename Tag, typename Tag::type Member>
struct grant_member {
    friend typename Tag::type member(Tag) { return Member; }
};
template struct grant_member<file_lock_handle, &ipc::file_lock::m_file_hnd>;

ipc::file_lock lock_on_descriptor(int fd) {
    ipc::file_lock lock;
    lock.*member(file_lock_handle()) = fd;
    return lock;
}

// The interprocess library's exception for the system error `err` (its
// text is the system's message for it), with the lock file's path attached.
[[noreturn]] void throw_lock_file_error(int err, const upath& path) {
    BOOST_THROW_EXCEPTION(boost::enable_error_info(ipc::interprocess_exception(ipc::error_info(err)))
                          << boost::errinfo_file_name(path.utf8()));
}

// Creates the lock file, empty, when nothing is at its path. Returns 0, or
// the errno value of the failed creation.
int prepare_lock_file(const std::string& native) {
    struct stat st;
    if (::lstat(native.c_str(), &st) == 0) return 0;
    const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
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

// The intent of a writer: a write lock on the intent file, held while it
// waits for the exclusive lock. Returns the descriptor that holds it, or -1
// when another writer holds it already or the file cannot be used (then
// the wait goes on without an intent).
int take_intent(const upath& path) noexcept {
    try {
        const int fd = ::open(path.native().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd < 0) return -1;
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (!is_regular(fd) || ::fcntl(fd, F_SETLK, &fl) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    } catch (...) {
        return -1;
    }
}

// Whether another process announces its intent to write.
bool intent_of_another(const upath& path) noexcept {
    try {
        fd_guard fd(::open(path.native().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0 || !is_regular(fd.get())) return false;
        struct flock fl {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        // This process holds no lock on the intent file while it asks (it
        // announces an intent only inside an exclusive request), so closing
        // the descriptor afterwards drops nothing.
        return ::fcntl(fd.get(), F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    } catch (...) {
        return false;
    }
}

// The device and inode of a file as /proc/locks spells them, empty when the
// file cannot be examined.
std::string lock_table_id(const upath& path) {
    struct stat st;
    if (::stat(path.native().c_str(), &st) != 0) return "";
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return id;
}

}  // namespace

std::vector<lock_holder> lock_holders(const upath& root) {
    std::vector<lock_holder> writers, readers, waiters;
    const std::string lock_id = lock_table_id(root / u".zel_lock");
    const std::string intent_id = lock_table_id(root / u".zel_intent");
    if (lock_id.empty()) return {};
    std::ifstream table("/proc/locks");
    const long self = static_cast<long>(::getpid());
    const auto known = [](const std::vector<lock_holder>& list, long pid) {
        for (const auto& h : list)
            if (h.pid == pid) return true;
        return false;
    };
    for (std::string line; std::getline(table, line);) {
        // "1: POSIX  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; requests that
        // are blocked are marked "->" and hold nothing.
        std::istringstream in(line);
        std::string number, kind, mode, access, pid_text, id;
        in >> number >> kind;
        if (kind == "->") continue;
        in >> mode >> access >> pid_text >> id;
        long pid = 0;
        try {
            pid = std::stol(pid_text);
        } catch (const std::exception&) {
            continue;
        }
        if (pid == self) continue;
        lock_holder h;
        h.pid = pid;
        if (id == lock_id) {
            h.writes = access == "WRITE";
            auto& list = h.writes ? writers : readers;
            if (!known(list, pid)) list.push_back(h);
        } else if (!intent_id.empty() && id == intent_id && access == "WRITE") {
            h.waits = true;
            if (!known(waiters, pid)) waiters.push_back(h);
        }
    }
    writers.insert(writers.end(), readers.begin(), readers.end());
    writers.insert(writers.end(), waiters.begin(), waiters.end());
    return writers;
}

std::string lock_holders_text(const std::vector<lock_holder>& holders, const boost::optional<std::string>& operation) {
    std::vector<long> writers, readers, waiters;
    for (const auto& h : holders) (h.waits ? waiters : h.writes ? writers : readers).push_back(h.pid);
    const auto processes = [](const std::vector<long>& pids) {
        std::string text = pids.size() == 1 ? "process " : "processes ";
        for (std::size_t i = 0; i < pids.size(); ++i)
            text += (i == 0 ? "" : i + 1 == pids.size() ? " and " : ", ") + std::to_string(pids[i]);
        return text;
    };
    std::vector<std::string> parts;
    if (!writers.empty())
        parts.push_back(processes(writers) + " write" + (writers.size() == 1 ? "s" : "") +
                        (operation ? " (" + *operation + ")" : std::string()));
    if (!readers.empty()) parts.push_back(processes(readers) + " read" + (readers.size() == 1 ? "s" : ""));
    if (!waiters.empty()) parts.push_back(processes(waiters) + " wait" + (waiters.size() == 1 ? "s" : "") + " to write");
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
    return text;
}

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

instance_mutex::instance_mutex(const upath& root) : instance_mutex(root, lock_access::read_write) {}

instance_mutex::instance_mutex(const upath& root, lock_access access)
    : lock_path_(root / u".zel_lock"), file_lock_(), pending_path_(root / u".zel_pending"),
      intent_path_(root / u".zel_intent") {
    const std::string native = lock_path_.native();
    const int not_created = prepare_lock_file(native);
    // The open for reading and writing comes first (a link at the name is
    // not followed: the lock file is the instance's own); only a reading
    // mutex tries anything else.
    int not_writable = 0;
    try {
        const int rw = ::open(native.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (rw < 0) throw_lock_file_error(errno, lock_path_);
        ipc::file_lock opened = lock_on_descriptor(rw);
        file_lock_.swap(opened);
        return;
    } catch (const ipc::interprocess_exception& e) {
        // A lock file that is missing because it could not be created is
        // told by the reason it could not be (a folder that may not be
        // written), not as "No such file or directory".
        not_writable = e.get_native_error() == ENOENT && not_created != 0 ? not_created : e.get_native_error();
        if (access == lock_access::read_write) throw_lock_file_error(not_writable, lock_path_);
    }
    const int fd = ::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        ipc::file_lock opened = lock_on_descriptor(fd);
        file_lock_.swap(opened);
        state_ = lock_file_state::read_only;
        state_reason_ = not_writable;
        return;
    }
    const int not_readable = errno;
    if (not_readable == ENOENT && not_created != 0) {
        state_ = lock_file_state::absent;
        state_reason_ = not_created;
        return;
    }
    throw_lock_file_error(not_readable, lock_path_);
}

std::shared_ptr<instance_mutex::shared_lock> instance_mutex::acquire_shared_scoped_lock() {
    if (!exclusive_.expired())
        throw std::runtime_error(
            "Internal Error: acquire_shared_scoped_lock(): exclusive lock already held.");
    if (std::shared_ptr<shared_lock> held = shared_.lock()) return held;

    if (state_ == lock_file_state::absent) {
        auto none = std::make_shared<shared_lock>();
        shared_ = none;
        return none;
    }
    // A writer waiting for the exclusive lock goes first: a stream of
    // readers must not keep it out for good.
    if (intent_of_another(intent_path_))
        BOOST_THROW_EXCEPTION(ping_pending_operation_error(read_pending_operation(pending_path_)));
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

    // A record lock for writing needs a descriptor open for writing.
    if (state_ != lock_file_state::read_write) throw_lock_file_error(state_reason_, lock_path_);

    const boost::posix_time::ptime deadline =
        boost::posix_time::second_clock::universal_time() + timeout;
    // The intent is announced while the wait lasts (and taken over when
    // another writer that held it is through), and dropped once the lock is
    // had or the wait given up.
    struct intent_holder {
        int fd = -1;
        ~intent_holder() {
            if (fd >= 0) ::close(fd);
        }
    } intent;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (intent.fd < 0) intent.fd = take_intent(intent_path_);
        const boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
        try {
            // One attempt now; the waiting is this loop's.
            auto lock = std::make_shared<exclusive_lock>(operation, file_lock_, pending_path_,
                                                         deadline.is_pos_infinity() ? now : std::min(now, deadline));
            exclusive_ = lock;
            return lock;
        } catch (const ping_pending_operation_error&) {
            if (!deadline.is_pos_infinity() && boost::posix_time::microsec_clock::universal_time() >= deadline) throw;
        }
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(50)) pause *= 2;
    }
}

}  // namespace instance
}  // namespace tav
