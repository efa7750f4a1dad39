// Process name, forced termination and waiting for exit, through /proc and
// kill(2).
#include <tav/util/process.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <tav/i18n/convert.hpp>

namespace tav {
namespace util {
namespace process {
namespace {

// The kernel's largest process ID; its built-in limit when the setting
// cannot be read.
long pid_max() {
    constexpr long kernel_limit = largest_pid;
    const int fd = ::open("/proc/sys/kernel/pid_max", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kernel_limit;
    char buf[32];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return kernel_limit;
    long value = 0;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
        value = value * 10 + (buf[i] - '0');
        if (value > kernel_limit) return kernel_limit;
    }
    return value > 0 ? value : kernel_limit;
}

bool names_no_process(long pid) { return pid <= 0 || pid > pid_max(); }

std::string proc_file(long pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Reads a small /proc file whole. Returns false when the process is gone
// (the file or the process vanished); throws for every other failure.
bool read_proc_file(long pid, const char* leaf, std::string& content) {
    const std::string file = proc_file(pid, leaf);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ESRCH) return false;
        throw std::system_error(errno, std::generic_category(), "cannot open " + file);
    }
    content.clear();
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            if (err == ESRCH) return false;
            throw std::system_error(err, std::generic_category(), "cannot read " + file);
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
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
