// The instance mutex: POSIX record locks on ROOT/.zel_lock through
// Boost.Interprocess, and the pending file ROOT/.zel_pending that names the
// operation of the exclusive holder.
//
// Record locks belong to the process, and closing any descriptor of the
// process on the lock file drops all of them. So nothing here opens the lock
// file except the file_lock itself and the one-off creation when the file is
// missing; the existence test is an lstat.
//
// The lock file holds two ranges. Both locks cover [0, intent_byte); a
// writer that waits for the exclusive lock holds a write lock on the one
// byte at intent_byte, its intent, which no reader ever holds. A new shared
// request asks for that byte first (one F_GETLK on the descriptor the mutex
// already has) and yields to a waiting writer, so a stream of readers
// cannot keep writers out.
//
// Only those who may write the instance may hold up its writers: the lock
// file is opened for locking only by them. Its mode gives reading and
// writing to exactly the classes (owner, group, others) that may write the
// instance folder, and is set so when the file is made and whenever its
// owner opens it. A tool that only reads the instance opens the mutex with
// lock_access::reading; when the lock file cannot be opened for writing (a
// user who may only read the instance, a read-only mount) that mutex takes
// no lock at all, and the caller says so, rather than taking a read lock
// that would keep every writer out.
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
#include <mutex>
#include <vector>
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
#include <tav/util/unique_fd.hpp>

namespace tav {
namespace instance {

namespace {

bool is_regular(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

namespace ipc = boost::interprocess;

// The byte whose write lock announces a writer's intent; both locks cover
// the range before it.
constexpr off_t intent_byte = off_t(1) << 62;

// A record lock request of `type` over `length` bytes from `start`.
struct flock lock_range(short type, off_t start, off_t length) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    return fl;
}

// Requests a lock of `type` over the locked range without waiting (or,
// with `wait`, waiting for it). Returns 0 or the errno value.
int set_range_lock(int fd, short type, bool wait) {
    struct flock fl = lock_range(type, 0, intent_byte);
    for (;;) {
        if (::fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// The process of another that holds a lock conflicting with one of `type`
// over `length` bytes from `start`; 0 when none does (or the kernel cannot
// say), -1 for a holder whose process cannot be named (another namespace).
long conflicting_holder(int fd, short type, off_t start, off_t length, short* held_type = nullptr) {
    struct flock fl = lock_range(type, start, length);
    if (::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return 0;
    if (held_type) *held_type = fl.l_type;
    return fl.l_pid > 0 ? static_cast<long>(fl.l_pid) : -1;
}

bool busy(int err) { return err == EAGAIN || err == EACCES; }

// The descriptor inside a file_lock, for the range requests the interprocess
// library does not make, and for a file_lock made on a descriptor opened
// here. It is reached through an explicit instantiation, in which access
// checks do not apply; the file_lock owns it and closes it.
struct file_lock_handle {
    typedef ipc::file_handle_t ipc::file_lock::*type;
};
file_lock_handle::type member(file_lock_handle);
template <typename Tag, typename Tag::type Member>
struct grant_member {
    friend typename Tag::type member(Tag) { return Member; }
};
template struct grant_member<file_lock_handle, &ipc::file_lock::m_file_hnd>;

int descriptor_of(ipc::file_lock& lock) { return lock.*member(file_lock_handle()); }

// A file_lock that owns `fd`, a descriptor opened here (the interprocess
// library's own open follows links).
ipc::file_lock lock_on_descriptor(int fd) {
    ipc::file_lock lock;
    lock.*member(file_lock_handle()) = fd;
    return lock;
}

// The mode of the lock file: reading and writing for each class that may
// write the instance folder at `root`, and for its owner.
mode_t lock_file_mode(const struct stat& root) {
    mode_t mode = S_IRUSR | S_IWUSR;
    if (root.st_mode & S_IWGRP) mode |= S_IRGRP | S_IWGRP;
    if (root.st_mode & S_IWOTH) mode |= S_IROTH | S_IWOTH;
    return mode;
}

// Gives the lock file open at `fd` the mode and group that let exactly the
// writers of the instance folder lock it, when this process owns the file
// (only the owner may change them). Failures are ignored: the file then
// keeps what it had.
void restrict_lock_file(int fd, const upath& root) noexcept {
    try {
        struct stat folder, file;
        if (::stat(root.native().c_str(), &folder) != 0 || ::fstat(fd, &file) != 0) return;
        if (!S_ISREG(file.st_mode) || file.st_uid != ::geteuid()) return;
        // A group that may write the folder locks through the folder's group.
        if ((folder.st_mode & S_IWGRP) && file.st_gid != folder.st_gid &&
            ::fchown(fd, static_cast<uid_t>(-1), folder.st_gid) != 0) {
            // Not a member of the folder's group: the group keeps the file's.
        }
        const mode_t mode = lock_file_mode(folder);
        if ((file.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
            // The mode stays as it was.
        }
    } catch (...) {
    }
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
    // Owner only until the mode that fits the folder is set on opening.
    const util::unique_fd fd(::open(native.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd ? 0 : errno;
}

// Writes the operation and a line feed to the pending file, replacing what
// it held. Every failure is ignored.
void write_pending_file(const upath& path, const std::string& operation) noexcept {
    try {
        const std::string native = path.native();
        util::unique_fd fd(::open(native.c_str(),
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
        util::unique_fd fd(::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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

// The device and inode of a file (stat `st`) as /proc/locks spells them.
std::string lock_table_id(const struct stat& st) {
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return id;
}

// The descriptors that this process's mutexes hold on their lock files,
// with each file's device and inode. Never destroyed: a mutex may outlive
// the statics of the library.
struct open_lock_files {
    std::mutex guard;
    struct entry {
        dev_t dev;
        ino_t ino;
        int fd;
    };
    std::vector<entry> entries;
};

open_lock_files& lock_files() {
    static open_lock_files* files = new open_lock_files;
    return *files;
}

void remember_lock_file(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    open_lock_files& files = lock_files();
    const std::lock_guard<std::mutex> hold(files.guard);
    files.entries.push_back({st.st_dev, st.st_ino, fd});
}

void forget_lock_file(int fd) noexcept {
    open_lock_files& files = lock_files();
    const std::lock_guard<std::mutex> hold(files.guard);
    auto& e = files.entries;
    e.erase(std::remove_if(e.begin(), e.end(), [fd](const open_lock_files::entry& x) { return x.fd == fd; }), e.end());
}

// A descriptor that a mutex of this process holds on the file with device
// `dev` and inode `ino`, or -1 when none does. The descriptor stays the
// mutex's; nothing here closes it. Each is checked to be that file still.
int own_descriptor_of(dev_t dev, ino_t ino) {
    open_lock_files& files = lock_files();
    const std::lock_guard<std::mutex> hold(files.guard);
    for (const auto& x : files.entries) {
        struct stat st;
        if (x.dev == dev && x.ino == ino && ::fstat(x.fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino)
            return x.fd;
    }
    return -1;
}

// Whether any other process may hold a lock on the lock file `lock` (stat
// `st`) or wait to write: false only when the kernel says, for one F_GETLK
// over the whole file, that no lock of another holder is there. The
// descriptor of a mutex of this process on the file is used; only a process
// with none opens the file for a moment, which then cannot drop a lock of
// its own (closing a descriptor drops the process's record locks on the
// file, and locks on the lock file are taken through a mutex). True when the
// kernel cannot be asked (the file cannot be opened), so that the table of
// locks is read as before.
bool anyone_may_hold(const upath& lock, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return true;
    int fd = own_descriptor_of(st.st_dev, st.st_ino);
    util::unique_fd opened;
    if (fd == -1) {
        opened.reset(::open(lock.native().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat now;
        if (!opened || ::fstat(opened.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
            return true;
        fd = opened.get();
    }
    struct flock fl = lock_range(F_WRLCK, 0, 0);
    return ::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
}

}  // namespace

std::vector<lock_holder> lock_holders(const upath& root) {
    std::vector<lock_holder> writers, readers, waiters;
    const upath lock = root / u".zel_lock";
    struct stat st;
    if (::stat(lock.native().c_str(), &st) != 0) return {};
    // Reading the kernel's table of locks stops every lock request on the
    // host for a moment (the table is walked under the lock subsystem's
    // global write lock, whose first taking waits for a grace period of
    // several milliseconds). It is read only when the lock file has a
    // holder, which one request on the file itself tells.
    if (!anyone_may_hold(lock, st)) return {};
    const std::string lock_id = lock_table_id(st);
    std::ifstream table("/proc/locks");
    const long self = static_cast<long>(::getpid());
    const std::string intent_start = std::to_string(static_cast<long long>(intent_byte));
    const auto known = [](const std::vector<lock_holder>& list, long pid) {
        for (const auto& h : list)
            if (h.pid == pid) return true;
        return false;
    };
    for (std::string line; std::getline(table, line);) {
        // "1: POSIX  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; requests that
        // are blocked are marked "->" and hold nothing.
        std::istringstream in(line);
        std::string number, kind, mode, access, pid_text, id, start;
        in >> number >> kind;
        if (kind == "->") continue;
        in >> mode >> access >> pid_text >> id >> start;
        if (id != lock_id) continue;
        long pid = 0;
        try {
            pid = std::stol(pid_text);
        } catch (const std::exception&) {
            continue;
        }
        if (pid == self) continue;
        lock_holder h;
        h.pid = pid;
        if (start == intent_start) {
            if (access != "WRITE") continue;
            h.waits = true;
            if (!known(waiters, pid)) waiters.push_back(h);
        } else {
            h.writes = access == "WRITE";
            auto& list = h.writes ? writers : readers;
            if (!known(list, pid)) list.push_back(h);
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
    : lock_(lock, boost::interprocess::defer_lock), pending_path_(pending_path) {
    // The lock covers the range before the intent byte, so that a writer
    // may announce its intent while this one holds the lock. One attempt
    // at once; further ones until the deadline, or a wait without limit.
    const int fd = descriptor_of(lock);
    int err = 0;
    if (deadline.is_pos_infinity()) {
        err = set_range_lock(fd, F_WRLCK, true);
    } else {
        auto pause = std::chrono::milliseconds(1);
        while (busy(err = set_range_lock(fd, F_WRLCK, false)) &&
               boost::posix_time::microsec_clock::universal_time() < deadline) {
            std::this_thread::sleep_for(pause);
            if (pause < std::chrono::milliseconds(50)) pause *= 2;
        }
    }
    if (busy(err)) BOOST_THROW_EXCEPTION(ping_pending_operation_error(read_pending_operation(pending_path_)));
    if (err != 0) BOOST_THROW_EXCEPTION(ipc::interprocess_exception(ipc::error_info(err)));
    ipc::scoped_lock<ipc::file_lock> owned(lock, ipc::accept_ownership);
    lock_.swap(owned);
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

instance_mutex::~instance_mutex() {
    const int fd = descriptor_of(file_lock_);
    if (fd >= 0) forget_lock_file(fd);
}

instance_mutex::instance_mutex(const upath& root, lock_access access)
    : lock_path_(root / u".zel_lock"), file_lock_(), pending_path_(root / u".zel_pending"),
      intent_path_(root / u".zel_intent") {
    const std::string native = lock_path_.native();
    const int not_created = prepare_lock_file(native);
    // The open for reading and writing comes first (a link at the name is
    // not followed: the lock file is the instance's own); only a reading
    // mutex goes on without it.
    try {
        util::unique_fd rw(::open(native.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!rw) throw_lock_file_error(errno, lock_path_);
        // The interprocess library's lock owns the descriptor from here.
        ipc::file_lock opened = lock_on_descriptor(rw.release());
        file_lock_.swap(opened);
        restrict_lock_file(descriptor_of(file_lock_), root);
        remember_lock_file(descriptor_of(file_lock_));
        return;
    } catch (const ipc::interprocess_exception& e) {
        // A lock file that is missing because it could not be created is
        // told by the reason it could not be (a folder that may not be
        // written), not as "No such file or directory".
        const int err = e.get_native_error();
        const bool absent = err == ENOENT && not_created != 0;
        state_reason_ = absent ? not_created : err;
        // Only a caller who may not write goes on without the lock; a link
        // or anything else at the name is refused as for a writer.
        const bool may_not_write = err == EACCES || err == EPERM || err == EROFS;
        if (access == lock_access::read_write || (!absent && !may_not_write))
            throw_lock_file_error(state_reason_, lock_path_);
        state_ = absent ? lock_file_state::absent : lock_file_state::read_only;
    }
}

std::shared_ptr<instance_mutex::shared_lock> instance_mutex::acquire_shared_scoped_lock() {
    if (!exclusive_.expired())
        throw std::runtime_error(
            "Internal Error: acquire_shared_scoped_lock(): exclusive lock already held.");
    if (std::shared_ptr<shared_lock> held = shared_.lock()) return held;

    if (state_ != lock_file_state::read_write) {
        // One who may not write the instance takes no lock that could hold
        // up its writers.
        auto none = std::make_shared<shared_lock>();
        shared_ = none;
        return none;
    }
    const int fd = descriptor_of(file_lock_);
    // A writer waiting for the exclusive lock goes first: a stream of
    // readers must not keep it out for good.
    if (const long waiting = conflicting_holder(fd, F_RDLCK, intent_byte, 1))
        BOOST_THROW_EXCEPTION(ping_pending_operation_error(
            boost::none, (waiting > 0 ? "Process " + std::to_string(waiting) : std::string("Another process")) +
                             " waits for the exclusive lock on the instance; readers give way to it."));
    const int err = set_range_lock(fd, F_RDLCK, false);
    if (busy(err)) BOOST_THROW_EXCEPTION(ping_pending_operation_error(read_pending_operation(pending_path_)));
    if (err != 0) BOOST_THROW_EXCEPTION(ipc::interprocess_exception(ipc::error_info(err)));
    auto lock = std::make_shared<shared_lock>(file_lock_, ipc::accept_ownership);
    shared_ = lock;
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

    // The wait is measured on the monotonic clock alone, to the microsecond.
    using clock = std::chrono::steady_clock;
    const bool forever = timeout.is_pos_infinity();
    const auto wait = timeout.is_special() || timeout.is_negative()
                          ? std::chrono::microseconds(0)
                          : std::chrono::microseconds(timeout.total_microseconds());
    const clock::time_point deadline = clock::now() + wait;

    // The intent is announced while the wait lasts (and taken over when
    // another writer that held it is through), and dropped once the lock is
    // had or the wait given up.
    const int fd = descriptor_of(file_lock_);
    struct intent_holder {
        int fd;
        bool held = false;
        void drop() noexcept {
            if (!held) return;
            struct flock fl = lock_range(F_UNLCK, intent_byte, 1);
            (void)::fcntl(fd, F_SETLK, &fl);
            held = false;
        }
        ~intent_holder() { drop(); }
    } intent{fd};
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (!intent.held) {
            struct flock fl = lock_range(F_WRLCK, intent_byte, 1);
            intent.held = ::fcntl(fd, F_SETLK, &fl) == 0;
        }
        try {
            // One attempt now (a deadline already past); the waiting is
            // this loop's.
            auto lock = std::make_shared<exclusive_lock>(operation, file_lock_, pending_path_,
                                                         boost::posix_time::ptime(boost::posix_time::min_date_time));
            intent.drop();
            exclusive_ = lock;
            return lock;
        } catch (const ping_pending_operation_error&) {
            const auto now = clock::now();
            if (!forever && now >= deadline) {
                // Readers in the way are no pending operation: say who reads.
                short held = F_UNLCK;
                const long holder = conflicting_holder(fd, F_WRLCK, 0, intent_byte, &held);
                if (held != F_RDLCK) throw;
                BOOST_THROW_EXCEPTION(ping_pending_operation_error(
                    boost::none, "The instance is being read (by process " +
                                     (holder > 0 ? std::to_string(holder) : std::string("unknown")) +
                                     " and maybe others); the exclusive lock was not had in time."));
            }
            auto sleep = std::chrono::duration_cast<clock::duration>(pause);
            if (!forever && deadline - now < sleep) sleep = deadline - now;
            std::this_thread::sleep_for(sleep);
            if (pause < std::chrono::milliseconds(50)) pause *= 2;
        }
    }
}

}  // namespace instance
}  // namespace tav
