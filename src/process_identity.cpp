// The identity rule for the processes that an instance's records, its ping
// and the scan of the process table name.
#include "process_identity.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "input_file.hpp"
#include "run_layout.hpp"

namespace tav {
namespace instance {
namespace detail {

namespace {

using std::chrono::system_clock;
using util::process::facts;
using util::process::named_folder;

// Whether the folder at `path` holds an instance.
bool holds_instance(const std::string& path) {
    struct stat st;
    return ::stat((path == "/" ? std::string("/.zel_version") : path + "/.zel_version").c_str(), &st) == 0;
}

std::string user_name(unsigned uid) {
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 || !found) return "";
    return found->pw_name;
}

bool is_root(const named_folder& f, const judge_context& c) {
    return c.root_known && f.device == c.root_device && f.inode == c.root_inode;
}

// What the process's folders say: whether its arguments or its working
// folder name the root, and the other instance folders they name.
struct folder_view {
    bool arg_names_root = false;
    bool cwd_names_root = false;
    std::vector<std::string> arg_instances;  // other instance folders named by an argument
    std::vector<std::string> cwd_instances;  // other instance folders it runs in
};

folder_view view_of(const facts& f, const judge_context& c) {
    folder_view v;
    for (const auto& folder : f.folders) {
        if (is_root(folder, c)) (folder.working ? v.cwd_names_root : v.arg_names_root) = true;
    }
    // Other instance folders matter only where the root is not named: by
    // the arguments unless they name the root, by the working folder unless
    // either does.
    for (const auto& folder : f.folders) {
        if (is_root(folder, c)) continue;
        if (folder.working ? (v.arg_names_root || v.cwd_names_root) : v.arg_names_root) continue;
        if (holds_instance(folder.path)) (folder.working ? v.cwd_instances : v.arg_instances).push_back(folder.path);
    }
    return v;
}

// The first of `folders` whose records name `pid`.
std::string whose_records_name(const std::vector<std::string>& folders, long pid) {
    for (const auto& folder : folders) {
        if (recorded_pids(upath(folder)).count(pid)) return folder;
    }
    return "";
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
    if (role == "master") return layout::master_name;
    if (role == "worker") return layout::worker_name;
    return layout::logger_name;
}

boost::optional<start_record> applicable_start_record(const upath& root, const upath& master_pid_file) {
    std::string text;
    bool whole = false;
    if (!read_regular_file_start(root / layout::start_record_file, 512, text, whole) || !whole) return boost::none;
    std::istringstream in(text);
    start_record r;
    std::string device_inode;
    if (!(in >> r.boot >> r.pid >> r.ticks >> device_inode)) return boost::none;
    const auto colon = device_inode.find(':');
    if (colon == std::string::npos) return boost::none;
    try {
        r.record_device = std::stoull(device_inode.substr(0, colon));
        r.record_inode = std::stoull(device_inode.substr(colon + 1));
    } catch (const std::exception&) {
        return boost::none;
    }
    // It describes the master PID record it was written beside: a record
    // written anew (a server started by other means), or a copy of the
    // instance, has another identity, and the start record says nothing.
    struct stat st;
    if (::lstat(master_pid_file.native().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long long>(st.st_dev) != r.record_device ||
        static_cast<unsigned long long>(st.st_ino) != r.record_inode)
        return boost::none;
    return r;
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
    }
    c.boot = util::process::boot_id();
    c.start = applicable_start_record(root, master_pid_file);
    return c;
}

bool names_root(const facts& f, const judge_context& c) {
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

process_evidence judge(const facts& f, const std::string& role, const upath& record, const std::string& expected_name,
                       const std::string& found_by, const judge_context& c) {
    process_evidence e;
    e.role = role;
    e.pid = f.pid;
    e.record = record;
    e.expected_name = expected_name;
    e.found_by = found_by;
    const auto verdict = [&](process_verdict v, std::string reason) {
        e.verdict = v;
        e.belongs = v == process_verdict::instance;
        e.reason = std::move(reason);
        return e;
    };
    if (!f.alive) return verdict(process_verdict::other, "no process has this ID");
    e.alive = true;
    if (!record.empty()) e.record_written = last_written(record);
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
    if (e.user) {
        auto known = c.user_names.find(*e.user);
        if (known == c.user_names.end()) known = c.user_names.emplace(*e.user, user_name(*e.user)).first;
        if (!known->second.empty()) e.user_name = known->second;
    }
    e.signal_permitted = util::process::may_signal_users(f.real_user, f.saved_user);

    if (f.name != expected_name) {
        return verdict(process_verdict::other, "not the instance's: its name is " + f.name + ", not " + expected_name);
    }
    if (f.pid == static_cast<long>(::getpid())) return verdict(process_verdict::other, "not the instance's: it is this tool");

    const folder_view v = view_of(f, c);
    e.names_root = v.arg_names_root || v.cwd_names_root;

    // The exact start record decides for the master it names, without a clock.
    if (role == "master" && c.start && c.start->pid == f.pid) {
        if (!c.boot.empty() && c.start->boot != c.boot) {
            return verdict(process_verdict::other, "not the instance's: its start record is of another boot");
        }
        if (f.start_ticks && *f.start_ticks != c.start->ticks) {
            return verdict(process_verdict::other,
                           "not the instance's: it started at another time than its start record says");
        }
        if (f.start_ticks) {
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
        if (!others.empty()) {
            const std::string owner = whose_records_name(others, f.pid);
            if (!owner.empty()) {
                return verdict(process_verdict::other,
                               "not the instance's: it belongs to the instance at " + owner + ", whose records name it");
            }
            return verdict(process_verdict::doubtful,
                           std::string("in doubt: its ") + (by_argument ? "command line" : "working folder") +
                               " names the instance at " + others.front());
        }
        if (f.working_folder) return verdict(process_verdict::doubtful, "in doubt: it runs in " + *f.working_folder);
        return verdict(process_verdict::doubtful, "in doubt: its working folder and command line cannot be read");
    }

    // It names this root: the clocks may still raise doubt about a process
    // that started after the file naming it was written.
    if (e.started && e.record_written && *e.started > *e.record_written + start_tolerance) {
        if (role == "master" && c.answered_ping == f.pid) {
            return verdict(process_verdict::instance,
                           "the instance's: it answers the ping with the recorded process ID");
        }
        if (role != "master" && c.instance_master != 0 && f.parent == c.instance_master) {
            return verdict(process_verdict::instance, "the instance's: its master started it");
        }
        e.reused = true;
        return verdict(process_verdict::doubtful, "in doubt: it started " +
                                                       duration_text(*e.started - *e.record_written) +
                                                       " after its PID file was written");
    }
    return verdict(process_verdict::instance, "the instance's");
}

process_evidence examine(long pid, const std::string& role, const upath& record, const std::string& expected_name,
                         const std::string& found_by, const judge_context& context) {
    return judge(util::process::read_facts(pid), role, record, expected_name, found_by, context);
}

}  // namespace detail
}  // namespace instance
}  // namespace tav
