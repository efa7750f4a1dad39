// The identity rule for the processes that an instance's records, its ping
// and the scan of the process table name.
#include "process_identity.hpp"

#include <tav/i18n/convert.hpp>
#include <tav/instance/run_layout.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include <tav/util/accounts.hpp>

#include "input_file.hpp"
#include "run_records.hpp"

namespace tav {
namespace instance {
namespace detail {

namespace {

using std::chrono::system_clock;
using util::process::facts;
using util::process::named_folder;

// How long a process on its way out is given to end before it is judged.
constexpr std::chrono::milliseconds exit_grace{2000};

// Whether the folder at `path` holds an instance.
bool holds_instance(const std::string& path) {
    struct stat st;
    return ::stat((path == "/" ? std::string("/.zel_version") : path + "/.zel_version").c_str(), &st) == 0;
}

std::string user_name(unsigned uid) { return util::accounts::user_name(static_cast<uid_t>(uid)); }

bool is_root(const named_folder& f, const judge_context& c) {
    return c.root_known && f.device == c.root_device && f.inode == c.root_inode;
}

// What the process's folders say: whether its arguments or its working
// folder name the root, the other instance folders they name, and whether
// one of those instances' own records name the process.
struct folder_view {
    bool arg_names_root = false;
    bool cwd_names_root = false;
    std::vector<std::string> arg_instances;  // other instance folders named by an argument
    std::vector<std::string> cwd_instances;  // other instance folders it runs in
    std::string claimed_by;                  // the first of those whose records name it
    bool unreached = false;                  // a folder it names could not be reached as it sees it
};

folder_view view_of(const judge_input& in, const judge_context& c) {
    folder_view v;
    const auto& folders = in.process.folders;
    for (const auto& folder : folders) {
        if (is_root(folder, c)) (folder.working ? v.cwd_names_root : v.arg_names_root) = true;
    }
    // Other instance folders matter only where the root is not named: by
    // the arguments unless they name the root, by the working folder unless
    // either does.
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const auto& folder = folders[i];
        if (is_root(folder, c)) continue;
        if (folder.working ? (v.arg_names_root || v.cwd_names_root) : v.arg_names_root) continue;
        const folder_finding found = i < in.findings.size() ? in.findings[i] : folder_finding{};
        if (!found.reached) {
            v.unreached = true;
            continue;
        }
        if (!found.instance) continue;
        (folder.working ? v.cwd_instances : v.arg_instances).push_back(folder.path);
        if (found.records_name_it && v.claimed_by.empty()) v.claimed_by = folder.path;
    }
    return v;
}

// Whether `cgroup` is the unit's cgroup `unit` or one below it.
bool within_cgroup(const std::string& cgroup, const std::string& unit) {
    if (unit.empty() || cgroup.size() < unit.size() || cgroup.compare(0, unit.size(), unit) != 0) return false;
    return cgroup.size() == unit.size() || cgroup[unit.size()] == '/';
}

// Its ID in its own innermost PID namespace, when that is not this tool's.
long inner_pid(const process_facts& f) {
    return f.namespace_pids.size() > 1 ? f.namespace_pids.back() : 0;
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

const char* expected_name_of(const std::string& role) {
    return process_name_of(role);
}

std::string unit_cgroup_of(const std::string& real_root) {
    // The path without its leading, trailing and doubled slashes; "/" alone
    // is "-".
    std::string trimmed;
    for (std::size_t i = 0; i < real_root.size(); ++i) {
        if (real_root[i] == '/' && (trimmed.empty() || trimmed.back() == '/')) continue;
        trimmed += real_root[i];
    }
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    std::string escaped;
    if (trimmed.empty()) escaped = "-";
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        const unsigned char ch = static_cast<unsigned char>(trimmed[i]);
        if (ch == '/') {
            escaped += '-';
        } else if (std::isalnum(ch) || ch == ':' || ch == '_' || (ch == '.' && i != 0)) {
            escaped += static_cast<char>(ch);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", ch);
            escaped += hex;
        }
    }
    return "/system.slice/system-qozel.slice/qozel@" + escaped + ".service";
}

judge_context make_context(const upath& root, const upath& master_pid_file) {
    judge_context c;
    c.root = root;
    struct stat st;
    if (::stat(root.native().c_str(), &st) == 0) {
        c.root_device = static_cast<unsigned long long>(st.st_dev);
        c.root_inode = static_cast<unsigned long long>(st.st_ino);
        c.root_known = true;
        // The spelling a scanned working folder is compared with: the root
        // as given when it is absolute, else resolved.
        if (!root.native().empty() && root.native()[0] == '/') {
            c.root_path = root.native();
            while (c.root_path.size() > 1 && c.root_path.back() == '/') c.root_path.pop_back();
        }
        std::unique_ptr<char, void (*)(void*)> resolved(::realpath(root.native().c_str(), nullptr), ::free);
        if (resolved) c.root_real_path = resolved.get();
        if (resolved) c.unit_cgroup = unit_cgroup_of(c.root_real_path);
    }
    c.boot = util::process::boot_id();
    c.start = applicable_start_record(root, master_pid_file);
    return c;
}

bool names_root(const facts& f, const judge_context& c) {
    if (names_root_by_spelling(f, c)) return true;
    // Facts from a scan are spellings: a bind mount of the root, or a
    // process in another mount namespace, spells it otherwise, and only
    // its identity tells.
    bool spelled_only = !f.folders.empty() || (f.command_line && f.command_line->size() > 1);
    for (const auto& folder : f.folders)
        if (folder.device != 0 || folder.inode != 0) spelled_only = false;
    return spelled_only && c.root_known && f.alive && names_folder_by_identity(f.pid, c.root_device, c.root_inode);
}

bool names_root_by_spelling(const facts& f, const judge_context& c) {
    for (const auto& folder : f.folders) {
        if (is_root(folder, c)) return true;
        // Facts from a scan are spellings: the root itself, or for the
        // working folder one inside it.
        if (folder.device != 0 || folder.inode != 0) continue;
        for (const std::string* root : {&c.root_path, &c.root_real_path}) {
            const std::size_t size = root->size();
            if (size == 0 || folder.path.compare(0, size, *root) != 0) continue;
            if (folder.path.size() == size) return true;
            if (folder.working && (size == 1 || folder.path[size] == '/')) return true;
        }
    }
    return false;
}

judge_input gather(const process_facts& f, const std::string& role, const upath& record,
                   const std::string& expected_name, const std::string& found_by, const judge_context& c) {
    judge_input in;
    in.process = f;
    in.role = role;
    in.record = record;
    in.expected_name = expected_name;
    in.found_by = found_by;
    if (!f.alive) return in;
    if (!record.empty()) in.record_written = last_written(record);
    in.is_self = f.pid == static_cast<long>(::getpid());
    in.signal_permitted = util::process::may_signal_users(f.real_user, f.saved_user);
    if (f.real_user) {
        auto known = c.user_names.find(*f.real_user);
        if (known == c.user_names.end()) known = c.user_names.emplace(*f.real_user, user_name(*f.real_user)).first;
        in.user_name = known->second;
    }
    if (f.name != expected_name) return in;
    // Only the folders the judge looks at are examined (see view_of): by
    // the arguments unless they name the root, by the working folder unless
    // either does.
    bool arg_names_root = false, cwd_names_root = false;
    for (const auto& folder : f.folders)
        if (is_root(folder, c)) (folder.working ? cwd_names_root : arg_names_root) = true;
    for (std::size_t i = 0; i < f.folders.size(); ++i) {
        const auto& folder = f.folders[i];
        folder_finding found;
        const bool looked_at = folder.working ? !(arg_names_root || cwd_names_root) : !arg_names_root;
        if (looked_at && !is_root(folder, c)) {
            // Reached by the path that leads to it as the process sees it,
            // and only when that path leads to the very folder it names.
            const std::string& reach = i < f.reach.size() ? f.reach[i] : folder.path;
            struct stat st;
            found.reached = ::stat(reach.c_str(), &st) == 0 &&
                            static_cast<unsigned long long>(st.st_dev) == folder.device &&
                            static_cast<unsigned long long>(st.st_ino) == folder.inode;
            if (found.reached && holds_instance(reach)) {
                found.instance = true;
                const std::set<long> named = recorded_pids(upath(reach));
                found.records_name_it = named.count(f.pid) || (inner_pid(f) && named.count(inner_pid(f)));
            }
        }
        in.findings.push_back(found);
    }
    return in;
}

process_evidence judge(const judge_input& in, const judge_context& c) {
    const process_facts& f = in.process;
    process_evidence e;
    e.role = in.role;
    e.pid = f.pid;
    e.record = in.record;
    e.expected_name = in.expected_name;
    e.found_by = in.found_by;
    const auto verdict = [&](process_verdict v, std::string reason) {
        e.verdict = v;
        e.belongs = v == process_verdict::instance;
        e.reason = std::move(reason);
        return e;
    };
    if (!f.alive) return verdict(process_verdict::other, "no process has this ID");
    e.alive = true;
    e.record_written = in.record_written;
    if (f.hidden) {
        // It lives, and this user cannot look at it: nothing is known that
        // would clear it, and nothing of it can be checked before a signal.
        e.signal_permitted = false;
        return verdict(process_verdict::doubtful,
                       "in doubt: it lives, but this user cannot see it in /proc (it is hidden)");
    }
    if (f.error != 0) {
        e.signal_permitted = false;
        return verdict(process_verdict::doubtful,
                       std::string("in doubt: its evidence cannot be read (") + std::strerror(f.error) + ")");
    }
    e.name = f.name;
    e.state = f.state;
    e.started = f.started;
    e.parent = f.parent;
    if (f.working_folder) e.working_folder = upath(*f.working_folder);
    e.user = f.real_user;
    if (!in.user_name.empty()) e.user_name = in.user_name;
    e.signal_permitted = in.signal_permitted;

    if (f.name != in.expected_name) {
        return verdict(process_verdict::other,
                       "not the instance's: its name is " + f.name + ", not " + in.expected_name);
    }
    if (in.is_self) return verdict(process_verdict::other, "not the instance's: it is this tool");

    const folder_view v = view_of(in, c);
    e.names_root = v.arg_names_root || v.cwd_names_root;

    // The service manager keeps every process of the instance's unit in the
    // unit's cgroup, which nobody but root can make.
    if (within_cgroup(f.cgroup, c.unit_cgroup)) {
        return verdict(process_verdict::instance, "the instance's: it runs in the instance's unit (cgroup " +
                                                      f.cgroup + ")");
    }
    // A folder's own records outrank a start record and an answer: a
    // process that runs in (or is started for) another instance whose
    // records name it is that instance's.
    if (!e.names_root && !v.claimed_by.empty()) {
        e.elsewhere = true;
        return verdict(process_verdict::other,
                       "not the instance's: it belongs to the instance at " + v.claimed_by + ", whose records name it");
    }
    if (f.exiting) {
        return verdict(process_verdict::doubtful, "in doubt: it is on its way out and its evidence is vanishing");
    }
    // The master that answers on the recorded endpoint with the recorded ID
    // outranks a start record that disagrees: that record is stale.
    const bool answered = in.role == "master" && c.answered_ping != 0 && c.answered_ping == f.pid;
    bool stale_start = false;
    // The exact start record decides for the master it names, without a clock.
    if (in.role == "master" && c.start && c.start->pid == f.pid) {
        const bool other_boot = !c.boot.empty() && c.start->boot != c.boot;
        const bool other_start = f.start_ticks && *f.start_ticks != c.start->ticks;
        if (answered && (other_boot || other_start)) {
            stale_start = true;
        } else if ((other_boot || other_start) && e.names_root) {
            // Its folders say it is the instance's and the start record says
            // otherwise: the folder's word outranks the record's, and the
            // conflict leaves it in doubt.
            return verdict(process_verdict::doubtful,
                           std::string("in doubt: it runs for this root, but ") +
                               (other_boot ? "its start record is of another boot"
                                           : "it started at another time than its start record says"));
        } else if (other_boot) {
            return verdict(process_verdict::other, "not the instance's: its start record is of another boot");
        } else if (other_start) {
            return verdict(process_verdict::other,
                           "not the instance's: it started at another time than its start record says");
        } else if (f.start_ticks) {
            e.exact = true;
            return verdict(process_verdict::instance, "the instance's: its start record names it");
        }
    }

    // The arguments say whose server it is before the working folder does:
    // a server may be started from anywhere with its root as its argument.
    const bool by_argument = !v.arg_names_root && !v.arg_instances.empty();
    if (by_argument || (!v.arg_names_root && !v.cwd_names_root)) {
        e.elsewhere = true;
        const auto& others = by_argument ? v.arg_instances : v.cwd_instances;
        if (!others.empty() && in.found_by == "scan") {
            // No record names it, and only the spelling of its command line
            // in this tool's mount namespace brought it here: resolved where
            // it runs, its folders name another instance and not this root.
            return verdict(process_verdict::other,
                           std::string("not the instance's: no record names it, and its ") +
                               (by_argument ? "command line" : "working folder") + " names the instance at " +
                               others.front());
        }
        if (!others.empty()) {
            return verdict(process_verdict::doubtful,
                           std::string("in doubt: its ") + (by_argument ? "command line" : "working folder") +
                               " names the instance at " + others.front());
        }
        if (f.other_mount_namespace && (v.unreached || f.unresolved_arguments)) {
            return verdict(process_verdict::doubtful,
                           "in doubt: it lives in another mount namespace, and what its folders are there cannot "
                           "be resolved");
        }
        if (v.unreached) {
            return verdict(process_verdict::doubtful,
                           "in doubt: a folder it names is no longer found by its name");
        }
        if (f.working_folder) return verdict(process_verdict::doubtful, "in doubt: it runs in " + *f.working_folder);
        return verdict(process_verdict::doubtful, "in doubt: its working folder and command line cannot be read");
    }
    // Named by the working folder alone while an argument is unresolved: the
    // argument may name another instance.
    if (!v.arg_names_root && f.unresolved_arguments) {
        return verdict(process_verdict::doubtful,
                       "in doubt: it runs in this root, but its arguments cannot be resolved in its mount namespace");
    }

    // It names this root: the clocks may still raise doubt about a process
    // that started after the file naming it was written.
    const long inner = inner_pid(f);
    const std::string answer_reason =
        std::string("the instance's: it answers the ping with the recorded process ID") +
        (inner ? " (" + std::to_string(inner) + ", its ID in its own PID namespace)" : std::string()) +
        (stale_start ? "; its start record is stale" : "");
    if (e.started && e.record_written && *e.started > *e.record_written + start_tolerance) {
        if (answered) return verdict(process_verdict::instance, answer_reason);
        if (in.role != "master" && c.instance_master != 0 && f.parent == c.instance_master) {
            return verdict(process_verdict::instance, "the instance's: its master started it");
        }
        e.reused = true;
        return verdict(process_verdict::doubtful, "in doubt: it started " +
                                                       duration_text(*e.started - *e.record_written) +
                                                       " after its PID file was written");
    }
    if (answered && (inner || stale_start)) return verdict(process_verdict::instance, answer_reason);
    return verdict(process_verdict::instance, "the instance's");
}

process_evidence judge(const facts& f, const std::string& role, const upath& record, const std::string& expected_name,
                       const std::string& found_by, const judge_context& context) {
    return judge(gather(from_util_facts(f), role, record, expected_name, found_by, context), context);
}

process_evidence examine(long pid, const std::string& role, const upath& record, const std::string& expected_name,
                         const std::string& found_by, const judge_context& context) {
    // A process whose working folder lies in the root says so once the walk
    // up meets the root; the folders above it are never looked at.
    const unsigned long long stop_device = context.root_known ? context.root_device : 0;
    const unsigned long long stop_inode = context.root_known ? context.root_inode : 0;
    process_facts f = read_process_facts(pid, stop_device, stop_inode);
    if (f.alive && f.exiting && f.name == expected_name) {
        // Its evidence is vanishing: it is given a moment to end, and looked
        // at again, before doubt holds anything back.
        const auto until = std::min(context.deadline, std::chrono::steady_clock::now() + exit_grace);
        util::process::wait_for_exit_until(pid, until);
        f = read_process_facts(pid, stop_device, stop_inode);
    }
    return judge(gather(f, role, record, expected_name, found_by, context), context);
}

}  // namespace detail
}  // namespace instance
}  // namespace tav
