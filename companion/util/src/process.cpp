// Process name, evidence, forced termination and waiting for exit, through
// /proc, kill(2) and process descriptors.
#include <tav/util/process.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <tav/i18n/convert.hpp>
#include <tav/util/unique_fd.hpp>

namespace tav {
namespace util {
namespace process {
namespace {

// The kernel's largest process ID, read from the system; its built-in limit
// when the setting cannot be read.
long read_pid_max() {
    constexpr long kernel_limit = largest_pid;
    const unique_fd fd(::open("/proc/sys/kernel/pid_max", O_RDONLY | O_CLOEXEC));
    if (!fd) return kernel_limit;
    char buf[32];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return kernel_limit;
    long value = 0;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
        value = value * 10 + (buf[i] - '0');
        if (value > kernel_limit) return kernel_limit;
    }
    return value > 0 ? value : kernel_limit;
}

// The kernel's largest process ID, read once per process: a tool's run does
// not outlast a change of it that matters.
long pid_max() {
    static const long value = read_pid_max();
    return value;
}

bool names_no_process(long pid) { return pid <= 0 || pid > pid_max(); }

std::string proc_file(long pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Reads a small /proc file whole. Returns false when the process is gone
// (the file or the process vanished); throws for every other failure.
bool read_proc_file(long pid, const char* leaf, std::string& content) {
    const std::string file = proc_file(pid, leaf);
    const unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT || errno == ESRCH) return false;
        throw std::system_error(errno, std::generic_category(), "cannot open " + file);
    }
    content.clear();
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            if (err == ESRCH) return false;
            throw std::system_error(err, std::generic_category(), "cannot read " + file);
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// Reads a /proc file of the process for evidence about it: false when it is
// gone or the file cannot be read (evidence that cannot be read is none).
bool readable_proc_file(long pid, const char* leaf, std::string& content) {
    try {
        return read_proc_file(pid, leaf, content);
    } catch (const std::system_error&) {
        return false;
    }
}

// Whether the process is gone or a zombie. The state letter follows the
// closing parenthesis of the name, which may itself hold parentheses.
bool exited(long pid) {
    std::string stat;
    try {
        if (!read_proc_file(pid, "stat", stat)) return true;
    } catch (const std::system_error&) {
        // /proc would not tell; the signal test still does.
        return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    }
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state == 'Z' || state == 'X' || state == 'x';
}

}  // namespace

boost::optional<std::u16string> name(const long& pid) {
    // IDs that would name process groups, or do not fit a process ID, name
    // no process. For the others, asking for the task's process group tells
    // whether a task has the ID at all: one look-up in the kernel's table,
    // where a failing look-up in /proc first walks a path, and no signal
    // call. Only when a task may have it is its name read. A thread's ID
    // counts here as it does in /proc.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return boost::none;
    if (::getpgid(static_cast<pid_t>(pid)) < 0 && errno == ESRCH) return boost::none;
    std::string comm;
    if (!read_proc_file(pid, "comm", comm)) return boost::none;
    // A zombie has ended: it runs no code and answers nothing, whatever name
    // its table entry still shows until its parent reaps it.
    if (exited(pid)) return boost::none;
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return i18n::native_filesystem_to_ustring(comm);
}

void kill(const long& pid) {
    if (names_no_process(pid)) {
        throw std::invalid_argument("refusing to signal process ID " + std::to_string(pid) +
                                    ": it names no single process");
    }
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0 && errno != ESRCH) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot kill process " + std::to_string(pid));
    }
}

bool kill_checked(const long& pid, const std::function<bool()>& still_it) {
    if (names_no_process(pid)) {
        throw std::invalid_argument("refusing to signal process ID " + std::to_string(pid) +
                                    ": it names no single process");
    }
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    const unique_fd pinned(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (!pinned && errno == ESRCH) return false;
    if (pinned) {
        // The descriptor holds on to this very process: if it ends after the
        // check and its ID goes to another, the signal finds it gone.
        if (!still_it()) return false;
        if (::syscall(SYS_pidfd_send_signal, pinned.get(), SIGKILL, nullptr, 0) == 0) return true;
        if (errno == ESRCH) return false;
        if (errno != ENOSYS) {
            throw std::system_error(errno, std::generic_category(), "cannot kill process " + std::to_string(pid));
        }
    }
#endif
    if (!still_it()) return false;
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
        if (errno == ESRCH) return false;
        throw std::system_error(errno, std::generic_category(), "cannot kill process " + std::to_string(pid));
    }
    return true;
}

bool wait_for_exit_until(const long& pid, const std::chrono::steady_clock::time_point& deadline) {
    if (names_no_process(pid)) return true;
    using std::chrono::steady_clock;
#ifdef SYS_pidfd_open
    // A process descriptor becomes readable when the process ends (a zombie
    // counts), so the wait costs no polling. Kernels without it fail the
    // call, and the poll below takes over.
    const unique_fd pinned(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (!pinned && errno == ESRCH) return true;
    if (pinned) {
        for (;;) {
            if (exited(pid)) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
            if (left.count() <= 0) return exited(pid);
            pollfd p{pinned.get(), POLLIN, 0};
            // At most a second per poll, so that a clock or a wake-up
            // oddity never stretches the wait beyond its deadline.
            const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) break;
        }
    }
#endif
    auto pause = std::chrono::milliseconds(1);
    while (!exited(pid)) {
        const auto now = steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, deadline - now));
        if (pause < std::chrono::milliseconds(50)) pause *= 2;
    }
    return true;
}

boost::optional<std::chrono::system_clock::time_point> start_time(const long& pid) {
    if (names_no_process(pid)) return boost::none;
    std::string stat;
    if (!readable_proc_file(pid, "stat", stat)) return boost::none;
    // Field 22, the start in clock ticks since boot, counted from the
    // state letter (field 3) after the name's closing parenthesis.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return boost::none;
    std::size_t at = close + 1;
    for (int field = 3; field <= 22; ++field) {
        while (at < stat.size() && stat[at] == ' ') ++at;
        if (at >= stat.size()) return boost::none;
        if (field == 22) break;
        while (at < stat.size() && stat[at] != ' ') ++at;
    }
    unsigned long long ticks = 0;
    bool digits = false;
    for (; at < stat.size() && stat[at] >= '0' && stat[at] <= '9'; ++at) {
        ticks = ticks * 10 + static_cast<unsigned long long>(stat[at] - '0');
        digits = true;
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (!digits || hz <= 0) return boost::none;
    // The kernel counts the start on the boot-time clock; the difference
    // between the system clock and that one, taken now, places it.
    timespec real{}, boot{};
    if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
        return boost::none;
    }
    using std::chrono::nanoseconds;
    const long long offset_ns = (static_cast<long long>(real.tv_sec) - boot.tv_sec) * 1000000000LL +
                                (real.tv_nsec - boot.tv_nsec);
    const long long since_boot_ns = static_cast<long long>(ticks / static_cast<unsigned long long>(hz)) * 1000000000LL +
                                    static_cast<long long>(ticks % static_cast<unsigned long long>(hz)) * 1000000000LL / hz;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(offset_ns + since_boot_ns)));
}

boost::optional<std::string> working_folder(const long& pid) {
    if (names_no_process(pid)) return boost::none;
    const std::string link = proc_file(pid, "cwd");
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), &target[0], target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return boost::none;
    target.resize(static_cast<std::size_t>(n));
    return target;
}

boost::optional<std::vector<std::string>> command_line(const long& pid) {
    if (names_no_process(pid)) return boost::none;
    std::string text;
    if (!readable_proc_file(pid, "cmdline", text)) return boost::none;
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

boost::optional<unsigned> user(const long& pid) {
    if (names_no_process(pid)) return boost::none;
    std::string status;
    if (!readable_proc_file(pid, "status", status)) return boost::none;
    const auto at = status.find("\nUid:");
    if (at == std::string::npos) return boost::none;
    std::size_t i = at + 5;
    while (i < status.size() && (status[i] == '\t' || status[i] == ' ')) ++i;
    unsigned long uid = 0;
    bool digits = false;
    for (; i < status.size() && status[i] >= '0' && status[i] <= '9'; ++i) {
        uid = uid * 10 + static_cast<unsigned long>(status[i] - '0');
        digits = true;
        if (uid > std::numeric_limits<unsigned>::max()) return boost::none;
    }
    if (!digits) return boost::none;
    return static_cast<unsigned>(uid);
}

bool read_proc_file_at(int dir, const char* leaf, std::string& content, std::size_t limit) {
    // An empty leaf reads `dir` itself, an open file.
    unique_fd f(*leaf ? ::openat(dir, leaf, O_RDONLY | O_CLOEXEC) : ::dup(dir));
    if (f.get() < 0) return false;
    content.clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(f.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        content.append(buf, static_cast<std::size_t>(n));
        // A /proc file hands over what it holds in one read when it fits:
        // a short read is its end.
        if (static_cast<std::size_t>(n) < sizeof buf || content.size() > limit) return true;
    }
}

std::vector<std::string> stat_fields(const std::string& stat) {
    std::vector<std::string> fields;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return fields;
    std::size_t at = close + 2;
    while (at < stat.size() && fields.size() < 20) {
        std::size_t end = stat.find(' ', at);
        if (end == std::string::npos) end = stat.size();
        fields.push_back(stat.substr(at, end - at));
        at = end + 1;
    }
    return fields;
}

std::string lexically_joined(const std::string& base, const std::string& path) {
    std::string whole = !path.empty() && path[0] == '/' ? path : base + "/" + path;
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= whole.size()) {
        std::size_t end = whole.find('/', at);
        if (end == std::string::npos) end = whole.size();
        const std::string part = whole.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

namespace {

bool read_link_at(int dir, const char* leaf, std::string& target) {
    target.assign(4096, '\0');
    const ssize_t n = ::readlinkat(dir, leaf, &target[0], target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return false;
    target.resize(static_cast<std::size_t>(n));
    return true;
}

// The clock-tick start as a point on the system clock as it is now.
boost::optional<std::chrono::system_clock::time_point> ticks_to_time(unsigned long long ticks) {
    const long hz = ::sysconf(_SC_CLK_TCK);
    timespec real{}, boot{};
    if (hz <= 0 || ::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
        return boost::none;
    const long long offset_ns = (static_cast<long long>(real.tv_sec) - boot.tv_sec) * 1000000000LL +
                                (real.tv_nsec - boot.tv_nsec);
    const auto uhz = static_cast<unsigned long long>(hz);
    const long long since_boot_ns = static_cast<long long>(ticks / uhz) * 1000000000LL +
                                    static_cast<long long>(ticks % uhz) * 1000000000LL / hz;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(offset_ns + since_boot_ns)));
}

// The arguments of a command line as /proc gives it: NUL-terminated.
std::vector<std::string> split_arguments(const std::string& cmdline) {
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < cmdline.size()) {
        std::size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        args.push_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

bool parse_uids(const std::string& status, facts& f) {
    const auto at = status.find("\nUid:");
    if (at == std::string::npos) return false;
    unsigned long values[4] = {0, 0, 0, 0};
    std::size_t i = at + 5;
    for (int k = 0; k < 4; ++k) {
        while (i < status.size() && (status[i] == '\t' || status[i] == ' ')) ++i;
        bool digits = false;
        unsigned long v = 0;
        for (; i < status.size() && status[i] >= '0' && status[i] <= '9'; ++i) {
            v = v * 10 + static_cast<unsigned long>(status[i] - '0');
            digits = true;
            if (v > std::numeric_limits<unsigned>::max()) return false;
        }
        if (!digits) return false;
        values[k] = v;
    }
    f.real_user = static_cast<unsigned>(values[0]);
    f.saved_user = static_cast<unsigned>(values[2]);
    return true;
}

}  // namespace

facts read_facts(const long& pid) {
    facts f;
    f.pid = pid;
    // An ID no task has costs one look-up in the kernel's table.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return f;
    if (::getpgid(static_cast<pid_t>(pid)) < 0 && errno == ESRCH) return f;
    const std::string folder = "/proc/" + std::to_string(pid);
    unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        if (errno != ENOENT && errno != ESRCH) {
            f.alive = true;
            f.error = errno;
        }
        return f;
    }
    std::string status;
    return read_facts_at(dir.get(), pid, 0, 0, status);
}

facts read_facts_at(int dir, const long& pid, unsigned long long stop_device, unsigned long long stop_inode,
                    std::string& status) {
    std::string stat;
    return read_facts_at(dir, pid, stop_device, stop_inode, status, stat);
}

facts read_facts_at(int dir, const long& pid, unsigned long long stop_device, unsigned long long stop_inode,
                    std::string& status, std::string& stat) {
    facts f;
    f.pid = pid;
    status.clear();
    const auto is_stop = [&](const struct stat& st) {
        return (stop_device != 0 || stop_inode != 0) && static_cast<unsigned long long>(st.st_dev) == stop_device &&
               static_cast<unsigned long long>(st.st_ino) == stop_inode;
    };
    // The stat line: "PID (NAME) STATE PPID ..." with the start as field 22.
    stat.clear();
    if (!read_proc_file_at(dir, "stat", stat)) {
        stat.clear();
        if (errno != ENOENT && errno != ESRCH) {
            f.alive = true;
            f.error = errno;
        }
        return f;
    }
    const auto open_paren = stat.find('(');
    const auto close = stat.rfind(')');
    if (open_paren == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) {
        f.alive = true;
        f.error = EIO;
        return f;
    }
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X' || state == 'x') return f;
    f.alive = true;
    f.state = state;
    f.name = stat.substr(open_paren + 1, close - open_paren - 1);
    {
        const std::vector<std::string> fields = stat_fields(stat);
        // fields[0] is field 3 (the state): the parent is field 4, the start field 22.
        if (fields.size() >= 20) {
            try {
                f.parent = std::stol(fields[1]);
                f.start_ticks = std::stoull(fields[19]);
                f.started = ticks_to_time(*f.start_ticks);
            } catch (const std::exception&) {
            }
        }
    }
    if (read_proc_file_at(dir, "status", status)) {
        parse_uids(status, f);
    } else {
        status.clear();
    }

    std::string cwd_text;
    unique_fd cwd(::openat(dir, "cwd", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (cwd.get() >= 0 && read_link_at(dir, "cwd", cwd_text) && !cwd_text.empty() && cwd_text[0] == '/') {
        f.working_folder = cwd_text;
        // The folder and each one above it, by identity; the text follows
        // the components of the spelling.
        std::string text = cwd_text;
        struct stat st;
        if (::fstat(cwd.get(), &st) == 0) {
            f.folders.push_back({static_cast<unsigned long long>(st.st_dev),
                                 static_cast<unsigned long long>(st.st_ino), text, true});
            unique_fd here(is_stop(st) ? -1 : ::openat(cwd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            for (int depth = 0; here && depth < 256; ++depth) {
                struct stat up;
                if (::fstat(here.get(), &up) != 0 || (up.st_dev == st.st_dev && up.st_ino == st.st_ino)) break;
                const auto slash = text.find_last_of('/');
                text = slash == 0 || slash == std::string::npos ? std::string("/") : text.substr(0, slash);
                f.folders.push_back({static_cast<unsigned long long>(up.st_dev),
                                     static_cast<unsigned long long>(up.st_ino), text, true});
                if (is_stop(up)) break;
                st = up;
                here = unique_fd(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            }
        }
    }
    std::string cmdline;
    if (read_proc_file_at(dir, "cmdline", cmdline, 256 * 1024)) {
        std::vector<std::string> args = split_arguments(cmdline);
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (arg.empty()) continue;
            // A relative argument means what it means to the process: it is
            // resolved against its working folder, never against ours.
            if (arg[0] != '/' && cwd.get() < 0) continue;
            struct stat st;
            if (::fstatat(arg[0] == '/' ? AT_FDCWD : cwd.get(), arg.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode))
                continue;
            f.folders.push_back({static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                                 f.working_folder ? lexically_joined(*f.working_folder, arg) : arg, false});
        }
        f.command_line = std::move(args);
    }
    return f;
}

facts read_folder_facts(const long& pid, const std::string& name) {
    facts f;
    f.pid = pid;
    f.name = name;
    // By spelling only, and cheaply: a scan reads this for every process of
    // the server's names, and judging one reads it again in full.
    const std::string folder = "/proc/" + std::to_string(pid);
    std::string cwd_text(4096, '\0');
    const ssize_t n = ::readlink((folder + "/cwd").c_str(), &cwd_text[0], cwd_text.size());
    if (n < 0 && (errno == ENOENT || errno == ESRCH)) return f;
    f.alive = true;
    const bool cwd_known = n > 0 && static_cast<std::size_t>(n) < cwd_text.size() && cwd_text[0] == '/';
    if (cwd_known) {
        cwd_text.resize(static_cast<std::size_t>(n));
        f.working_folder = cwd_text;
        f.folders.push_back({0, 0, cwd_text, true});
    }
    std::string cmdline;
    {
        // Opened and read by its path, as the working folder's link above.
        if (!read_proc_file_at(AT_FDCWD, (folder + "/cmdline").c_str(), cmdline, 256 * 1024)) return f;
    }
    std::vector<std::string> args = split_arguments(cmdline);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.empty() || arg[0] == '-' || (arg[0] != '/' && !cwd_known)) continue;
        f.folders.push_back(
            {0, 0, arg[0] == '/' ? lexically_joined("/", arg) : lexically_joined(cwd_text, arg), false});
    }
    f.command_line = std::move(args);
    return f;
}

std::vector<std::pair<long, std::string>> find_by_name(const std::vector<std::string>& names) {
    // Every process of the host passes through here, so each costs as little
    // as /proc allows: the folder is read in large batches through one
    // descriptor, and a process costs one openat relative to it and one read
    // of its task name into a buffer on the stack; nothing is allocated
    // unless the name is one of `names`.
    std::vector<std::pair<long, std::string>> found;
    const unique_fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return found;
    alignas(8) char entries[32768];
    for (;;) {
        const ssize_t got = ::getdents64(proc.get(), entries, sizeof entries);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            // A process's folder is its ID in decimal, without a leading zero.
            const char* n = entry->d_name;
            if (*n < '1' || *n > '9') continue;
            char* end = nullptr;
            const long read_pid = std::strtol(n, &end, 10);
            if (*end != '\0') continue;
            char path[32];
            const int len = std::snprintf(path, sizeof path, "%ld/comm", read_pid);
            if (len <= 0 || static_cast<std::size_t>(len) >= sizeof path) continue;
            char comm[64];
            ssize_t size;
            {
                const unique_fd file(::openat(proc.get(), path, O_RDONLY | O_CLOEXEC));
                if (!file) continue;
                size = ::read(file.get(), comm, sizeof comm);
            }
            if (size <= 0) continue;
            std::size_t comm_len = static_cast<std::size_t>(size);
            if (comm[comm_len - 1] == '\n') --comm_len;
            for (const auto& wanted : names) {
                if (wanted.size() == comm_len && std::memcmp(wanted.data(), comm, comm_len) == 0) {
                    // Added as a constant ID and a string of its own, the
                    // form of the insertion the library exports.
                    const long pid = read_pid;
                    std::string name(wanted);
                    found.emplace_back(pid, name);
                    break;
                }
            }
        }
    }
    return found;
}

namespace {

std::string read_boot_id() {
    const unique_fd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    if (!fd) return "";
    char buf[64];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string id(buf, static_cast<std::size_t>(n));
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

}  // namespace

std::string boot_id() {
    // The same for the whole boot: read once per process.
    static const std::string id = read_boot_id();
    return id;
}

bool may_signal_users(const boost::optional<unsigned>& real_user, const boost::optional<unsigned>& saved_user) {
    const uid_t euid = ::geteuid();
    if (euid == 0) return true;
    const uid_t ruid = ::getuid();
    for (const auto& target : {real_user, saved_user}) {
        if (target && (*target == ruid || *target == euid)) return true;
    }
    return false;
}

void wait_for_exit(const long& pid) {
    if (names_no_process(pid)) return;
    // Short sleeps at first, so a process that ends at once is noticed at
    // once, then a steady poll that costs next to nothing.
    auto pause = std::chrono::milliseconds(1);
    while (!exited(pid)) {
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(50)) pause *= 2;
    }
}

}  // namespace process
}  // namespace util
}  // namespace tav
