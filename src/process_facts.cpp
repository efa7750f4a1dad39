// The further facts of a process, read through one descriptor of its /proc
// folder beside the utility library's reading.
#include "process_facts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <tav/util/unique_fd.hpp>

namespace tav {
namespace instance {
namespace detail {

namespace {

using util::process::lexically_joined;
using util::process::read_proc_file_at;
using util::process::stat_fields;

// The numbers of the status line `key` ("NSpid:", "Threads:").
std::vector<long> status_numbers(const std::string& status, const char* key) {
    std::vector<long> out;
    const std::string wanted = std::string("\n") + key;
    const auto at = ("\n" + status).find(wanted);
    if (at == std::string::npos) return out;
    std::size_t i = at + std::strlen(key);
    const std::size_t end = status.find('\n', i);
    const std::string line = status.substr(i, end == std::string::npos ? std::string::npos : end - i);
    const char* p = line.c_str();
    for (;;) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p < '0' || *p > '9') break;
        char* next = nullptr;
        const long v = std::strtol(p, &next, 10);
        out.push_back(v);
        p = next;
    }
    return out;
}

// The kernel's mark of a task on its way out (PF_EXITING).
constexpr unsigned long task_exiting = 0x4;

bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The tool's own mount namespace, asked once per process: the library never
// enters another, so what it was at the first question it stays. Empty
// (device and inode 0) when /proc cannot tell.
const struct stat& own_mount_namespace() {
    static const struct stat own = [] {
        struct stat st {};
        if (::stat("/proc/self/ns/mnt", &st) != 0) st = {};
        return st;
    }();
    return own;
}

// The name of a mount namespace as its link in /proc spells it
// ("mnt:[4026531841]", the namespace's inode), from `path`; empty when it
// cannot be read. Reading the link costs about half of examining the file.
std::string mount_namespace_name(const char* path) {
    char text[64];
    const ssize_t n = ::readlink(path, text, sizeof text);
    return n > 0 && static_cast<std::size_t>(n) < sizeof text ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

// The tool's own mount namespace by that name, read once per process.
const std::string& own_mount_namespace_name() {
    static const std::string own = mount_namespace_name("/proc/self/ns/mnt");
    return own;
}

bool known(const struct stat& st) { return st.st_dev != 0 || st.st_ino != 0; }

// Opens `path` as the process whose root is `root` sees it: every link,
// absolute ones included, is resolved inside that root. -1 with errno set
// when it cannot.
int open_in_root(int root, const std::string& path) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT;
    return static_cast<int>(::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how));
#else
    (void)root;
    (void)path;
    errno = ENOSYS;
    return -1;
#endif
}

// The arguments that name folders, resolved in the process's own view of
// the file systems (through its root), replacing those the utility library
// resolved in this tool's view.
void resolve_in_own_view(int dir, process_facts& f) {
    std::vector<util::process::named_folder> kept;
    std::vector<std::string> reach;
    for (std::size_t i = 0; i < f.folders.size(); ++i) {
        if (!f.folders[i].working) continue;
        kept.push_back(f.folders[i]);
        reach.push_back(f.reach[i]);
    }
    util::unique_fd root(::openat(dir, "root", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
        f.unresolved_arguments = f.command_line && f.command_line->size() > 1;
    } else if (f.command_line) {
        const std::string base = "/proc/" + std::to_string(f.pid) + "/root";
        for (std::size_t i = 1; i < f.command_line->size(); ++i) {
            const std::string& arg = (*f.command_line)[i];
            if (arg.empty()) continue;
            if (arg[0] != '/' && !f.working_folder) continue;
            const std::string spelled =
                arg[0] == '/' ? lexically_joined("/", arg) : lexically_joined(*f.working_folder, arg);
            util::unique_fd at(open_in_root(root.get(), spelled));
            struct stat st;
            if (at.get() < 0) {
                if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG && errno != ELOOP)
                    f.unresolved_arguments = true;
                continue;
            }
            if (::fstat(at.get(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            kept.push_back({static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                            spelled, false});
            reach.push_back(base + spelled);
        }
    }
    f.folders = std::move(kept);
    f.reach = std::move(reach);
}

// The further facts, read through `dir` (the process's /proc folder).
// `status` and `stat` are the status and stat files' texts as read with the
// utility library's facts, or empty to have them read here.
void add_further_facts(int dir, process_facts& f, std::string status = std::string(),
                       std::string stat = std::string()) {
    if (!status.empty() || read_proc_file_at(dir, "status", status)) {
        f.namespace_pids = status_numbers(status, "NSpid:");
        const auto threads = status_numbers(status, "Threads:");
        if (!threads.empty() && threads.front() > 0) f.threads = static_cast<unsigned>(threads.front());
    }
    if (!stat.empty() || read_proc_file_at(dir, "stat", stat)) {
        const auto fields = stat_fields(stat);
        // fields[6] is field 9, the task's flags.
        if (fields.size() > 6 && (std::strtoul(fields[6].c_str(), nullptr, 10) & task_exiting) && !f.zombie_leader)
            f.exiting = true;
    }
    std::string cgroup;
    if (read_proc_file_at(dir, "cgroup", cgroup)) {
        std::size_t at = 0;
        while (at < cgroup.size()) {
            std::size_t end = cgroup.find('\n', at);
            if (end == std::string::npos) end = cgroup.size();
            if (cgroup.compare(at, 3, "0::") == 0) f.cgroup = cgroup.substr(at + 3, end - at - 3);
            at = end + 1;
        }
    }
    f.reach.clear();
    for (const auto& folder : f.folders) f.reach.push_back(folder.path);
    const struct stat& own = own_mount_namespace();
    struct stat its;
    if (known(own) && ::fstatat(dir, "ns/mnt", &its, 0) == 0 && !same_object(own, its)) {
        f.other_mount_namespace = true;
        // Its working folder is right by identity (reached through the
        // kernel's link); its spelling is reached through its root.
        const std::string base = "/proc/" + std::to_string(f.pid) + "/root";
        for (std::size_t i = 0; i < f.folders.size(); ++i) f.reach[i] = base + f.folders[i].path;
        resolve_in_own_view(dir, f);
    }
}

// The first thread of the group led by `pid` other than the leader, 0 when
// none is left.
long live_thread(int dir, long pid) {
    util::unique_fd task(::openat(dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (task.get() < 0) return 0;
    const util::unique_dir entries(::fdopendir(task.get()));
    if (!entries) return 0;
    task.release();  // the stream's now
    long found = 0;
    while (const dirent* e = ::readdir(entries.get())) {
        char* end = nullptr;
        const long tid = std::strtol(e->d_name, &end, 10);
        if (*e->d_name == '\0' || *end != '\0' || tid == pid || tid <= 0) continue;
        found = tid;
        break;
    }
    return found;
}

}  // namespace

bool names_folder_by_identity(long pid, unsigned long long device, unsigned long long inode) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    // In the tool's own mount namespace the spelling is the tool's too, and
    // the scan has compared it already (the root as given and resolved).
    // Most processes a scan finds are there, and one look at the namespace
    // by the process's path settles it for them; a process in another is
    // then pinned by its /proc folder and asked again through it before
    // anything of it counts.
    const struct stat& own = own_mount_namespace();
    if (!known(own)) return false;
    const std::string& own_name = own_mount_namespace_name();
    if (own_name.empty()) return false;
    const std::string folder = "/proc/" + std::to_string(pid);
    const std::string its_name = mount_namespace_name((folder + "/ns/mnt").c_str());
    if (its_name.empty() || its_name == own_name) return false;
    struct stat its;
    util::unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return false;
    if (::fstatat(dir.get(), "ns/mnt", &its, 0) != 0 || same_object(own, its)) return false;
    const auto is_it = [&](const struct stat& st) {
        return static_cast<unsigned long long>(st.st_dev) == device &&
               static_cast<unsigned long long>(st.st_ino) == inode;
    };
    std::string cwd_text(4096, '\0');
    const ssize_t n = ::readlinkat(dir.get(), "cwd", &cwd_text[0], cwd_text.size());
    cwd_text.resize(n > 0 && static_cast<std::size_t>(n) < cwd_text.size() ? static_cast<std::size_t>(n) : 0);
    {
        // The working folder and each one above it.
        util::unique_fd here(::openat(dir.get(), "cwd", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat below {};
        for (int depth = 0; here && depth < 256; ++depth) {
            struct stat st;
            if (::fstat(here.get(), &st) != 0 || (depth > 0 && same_object(st, below))) break;
            if (is_it(st)) return true;
            below = st;
            here = util::unique_fd(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
    }
    std::string cmdline;
    if (!read_proc_file_at(dir.get(), "cmdline", cmdline)) return false;
    util::unique_fd root(::openat(dir.get(), "root", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return false;
    std::size_t start = cmdline.find('\0');
    while (start != std::string::npos && start + 1 < cmdline.size()) {
        const std::size_t end = cmdline.find('\0', start + 1);
        const std::string arg = cmdline.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
        start = end;
        if (arg.empty() || arg[0] == '-' || (arg[0] != '/' && cwd_text.empty())) continue;
        const std::string spelled = arg[0] == '/' ? lexically_joined("/", arg) : lexically_joined(cwd_text, arg);
        const util::unique_fd at(open_in_root(root.get(), spelled));
        struct stat st;
        if (at.get() >= 0 && ::fstat(at.get(), &st) == 0 && S_ISDIR(st.st_mode) && is_it(st)) return true;
    }
    return false;
}

process_facts from_util_facts(const util::process::facts& f) {
    process_facts out;
    static_cast<util::process::facts&>(out) = f;
    for (const auto& folder : f.folders) out.reach.push_back(folder.path);
    if (f.alive) out.namespace_pids = {f.pid};
    return out;
}

process_facts read_process_facts(long pid, unsigned long long stop_device, unsigned long long stop_inode) {
    process_facts f;
    f.pid = pid;
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return f;
    if (::getpgid(static_cast<pid_t>(pid)) < 0 && errno == ESRCH) return f;
    const std::string folder = "/proc/" + std::to_string(pid);
    util::unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 && (errno == ENOENT || errno == ESRCH)) {
        // The kernel's table has it, /proc shows nothing of it: it lives,
        // and nothing about it can be read.
        if (::getpgid(static_cast<pid_t>(pid)) >= 0 || errno != ESRCH) {
            f.alive = true;
            f.hidden = true;
        }
        return f;
    }
    if (dir.get() < 0) {
        // Its folder is there but cannot be opened: the utility library
        // tells why.
        static_cast<util::process::facts&>(f) = util::process::read_facts(pid);
        if (f.namespace_pids.empty() && f.alive) f.namespace_pids = {pid};
        return f;
    }
    // Everything is read through the one descriptor, so all of it is of
    // the same process.
    std::string status, stat;
    static_cast<util::process::facts&>(f) =
        util::process::read_facts_at(dir.get(), pid, stop_device, stop_inode, status, stat);
    if (f.alive) {
        if (f.error == 0) add_further_facts(dir.get(), f, std::move(status), std::move(stat));
        if (f.namespace_pids.empty()) f.namespace_pids = {pid};
        return f;
    }
    // Gone, or a zombie: a leader that has ended leads threads that may
    // still run, and its working folder and arguments are then those of a
    // live thread.
    stat.clear();
    const auto fields = read_proc_file_at(dir.get(), "stat", stat) ? stat_fields(stat) : std::vector<std::string>();
    if (fields.empty() || fields[0] != "Z") return f;
    std::string leader_status;
    const auto threads = read_proc_file_at(dir.get(), "status", leader_status) ? status_numbers(leader_status, "Threads:")
                                                                     : std::vector<long>();
    const long thread = live_thread(dir.get(), pid);
    if (thread == 0 && (threads.empty() || threads.front() <= 1)) return f;
    const util::process::facts of_thread = thread ? util::process::read_facts(thread) : util::process::facts();
    static_cast<util::process::facts&>(f) = of_thread;
    f.pid = pid;
    f.alive = true;
    f.zombie_leader = true;
    f.state = 'Z';
    const auto open_paren = stat.find('(');
    const auto close = stat.rfind(')');
    if (open_paren != std::string::npos && close != std::string::npos)
        f.name = stat.substr(open_paren + 1, close - open_paren - 1);
    if (fields.size() >= 20) {
        f.parent = std::strtol(fields[1].c_str(), nullptr, 10);
        f.start_ticks = std::strtoull(fields[19].c_str(), nullptr, 10);
        // The start on the system clock is the thread's reading's
        // conversion of the leader's ticks: the same offset applies.
        if (of_thread.started && of_thread.start_ticks) {
            const long hz = ::sysconf(_SC_CLK_TCK);
            if (hz > 0) {
                const long long diff = static_cast<long long>(*f.start_ticks) -
                                       static_cast<long long>(*of_thread.start_ticks);
                f.started = *of_thread.started + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                     std::chrono::nanoseconds(diff * 1000000000LL / hz));
            }
        }
    }
    add_further_facts(dir.get(), f);
    return f;
}

}  // namespace detail
}  // namespace instance
}  // namespace tav
