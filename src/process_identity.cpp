// The identity rule for the processes that an instance's records name.
#include "process_identity.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <tav/i18n/convert.hpp>
#include <tav/util/process.hpp>

namespace tav {
namespace instance {
namespace detail {

namespace {

using std::chrono::system_clock;

// The canonical form of a folder, empty when it cannot be resolved.
std::string canonical(const std::string& path) {
    std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), ::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// Whether two paths name the same folder (the same file system object, so
// that a bind mount or another link to the root counts as the root).
bool same_folder(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether `path` (canonical) is `root` or lies inside it, the folders
// compared as file system objects.
bool inside(const std::string& path, const std::string& root) {
    if (root.empty() || path.empty() || path.front() != '/') return false;
    std::string folder = path;
    for (;;) {
        if (same_folder(folder, root)) return true;
        if (folder == "/") return false;
        const auto slash = folder.find_last_of('/');
        folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
    }
}

// Whether `path` is a folder that holds an instance.
bool holds_instance(const std::string& path) {
    struct stat st;
    return ::stat((path + "/.zel_version").c_str(), &st) == 0;
}

std::string user_name(unsigned uid) {
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 || !found) return "";
    return found->pw_name;
}

}  // namespace

boost::optional<system_clock::time_point> last_written(const upath& path) {
    struct stat st;
    if (::lstat(path.native().c_str(), &st) != 0) return boost::none;
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::string duration_text(system_clock::duration d) {
    using namespace std::chrono;
    const long long ms = duration_cast<milliseconds>(d).count();
    if (ms < 1000) return std::to_string(ms) + " ms";
    const long long s = ms / 1000;
    if (s < 90) return std::to_string(s) + " s";
    if ((s + 30) / 60 < 60) return std::to_string((s + 30) / 60) + " min";
    if ((s + 1800) / 3600 < 48) return std::to_string((s + 1800) / 3600) + " h";
    return std::to_string((s + 43200) / 86400) + " days";
}

bool started_after_record(long pid, const upath& record, std::string& why) {
    const auto started = util::process::start_time(pid);
    const auto written = last_written(record);
    if (!started || !written || *started <= *written + start_tolerance) return false;
    why = "it started " + duration_text(*started - *written) + " after its PID file was written";
    return true;
}

process_evidence examine_process(long pid, const upath& record, const std::string& role,
                                 const std::string& expected_name, const upath& root, bool host_matches) {
    process_evidence e;
    e.role = role;
    e.pid = pid;
    e.record = record;
    e.expected_name = expected_name;
    e.record_written = last_written(record);
    if (!host_matches) {
        e.reason = "not checked: the instance was last started on another host";
        return e;
    }
    boost::optional<std::u16string> name;
    try {
        name = util::process::name(pid);
    } catch (const std::exception& ex) {
        e.alive = true;
        e.reason = std::string("not checked: ") + ex.what();
        return e;
    }
    if (!name) {
        e.reason = "no process has this ID";
        return e;
    }
    e.alive = true;
    e.name = i18n::ustring_to_utf8(*name);
    e.started = util::process::start_time(pid);
    if (const auto cwd = util::process::working_folder(pid)) e.working_folder = upath(*cwd);
    e.user = util::process::user(pid);
    if (e.user) {
        const std::string n = user_name(*e.user);
        if (!n.empty()) e.user_name = n;
    }

    // What the working folder and the command line say about whose it is.
    const std::string root_canonical = canonical(root.native());
    std::string other;
    const std::string cwd = e.working_folder ? e.working_folder->native() : std::string();
    if (!cwd.empty() && inside(cwd, root_canonical)) e.names_root = true;
    if (const auto args = util::process::command_line(pid)) {
        for (std::size_t i = 1; i < args->size(); ++i) {
            const std::string& arg = (*args)[i];
            if (arg.empty()) continue;
            const std::string resolved = canonical(arg);
            if (resolved.empty()) continue;
            if (resolved == root_canonical || same_folder(resolved, root_canonical)) {
                e.names_root = true;
            } else if (other.empty() && holds_instance(resolved)) {
                other = "its command line names " + resolved;
            }
        }
    }
    if (!e.names_root && other.empty() && !cwd.empty() && !root_canonical.empty()) other = "it runs in " + cwd;

    if (*name != i18n::utf8_to_ustring(expected_name)) {
        e.reason = "not the instance's: its name is " + *e.name + ", not " + expected_name;
    } else if (pid == static_cast<long>(::getpid())) {
        e.reason = "not the instance's: it is this tool";
    } else if (e.started && e.record_written && *e.started > *e.record_written + start_tolerance) {
        e.reused = true;
        e.reason = "not the instance's: it started " + duration_text(*e.started - *e.record_written) +
                   " after its PID file was written";
    } else if (!other.empty()) {
        // A command line that names this root outweighs a working folder
        // elsewhere (a server started by other means); one that names
        // another instance does not.
        e.elsewhere = true;
        e.reason = "not the instance's: " + other;
    } else {
        e.belongs = true;
        e.reason = "the instance's";
    }
    return e;
}

}  // namespace detail
}  // namespace instance
}  // namespace tav
