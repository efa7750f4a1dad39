// Gathering the evidence of one instance: diagnose() and the evidence a
// recovery acts on, from the instance's files, its processes and what
// answers on its endpoints, worked out without a Controller so that a
// broken configuration does not hide a running server.
#include "evidence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <unordered_set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/lexical_cast.hpp>

#include <tav/i18n/convert.hpp>
#include <tav/instance/Controller.hpp>
#include <tav/instance/instance_files.hpp>
#include <tav/instance/instance_root.hpp>
#include <tav/instance/run_layout.hpp>
#include <tav/util/process.hpp>
#include <tav/util/unique_fd.hpp>

#include "classification.hpp"
#include "control_client.hpp"
#include "endpoint.hpp"
#include "entry_names.hpp"
#include "host_check.hpp"
#include "host_signature_cache.hpp"
#include "input_file.hpp"
#include "process_identity.hpp"
#include "recovery_evidence.hpp"
#include "reply_parsing.hpp"
#include "run_records.hpp"
#include "trimmed.hpp"
#include "which_response.hpp"

namespace tav {
namespace instance {

namespace detail {

long answering_master(const diagnosis& d, long answer) {
    for (const auto& p : d.processes)
        if (p.role == "master" && p.alive && p.pid == answer && p.name && *p.name == master_process_name) return answer;
    for (const auto& p : d.processes) {
        if (p.role != "master" || !p.alive || p.pid == answer) continue;
        const auto ids = detail::read_process_facts(p.pid).namespace_pids;
        if (ids.size() > 1 && ids.back() == answer) return p.pid;
    }
    return answer;
}

}  // namespace detail

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::steady_clock;

const char* const master_name = master_process_name;
const char* const worker_name = worker_process_name;
const char* const logger_name = logger_process_name;

// How long one ping may take, as the library's ping() waits; an earlier
// deadline of the caller's cuts it shorter.
const std::chrono::microseconds ping_limit{Controller::default_timeout.total_microseconds()};
// The least time a ping needs to tell a wedged server: a shorter deadline
// that ends it before an answer leaves the state unknown.
constexpr std::chrono::seconds ask_minimum{1};
// How long the HTTP query may take at most.
constexpr std::chrono::seconds http_limit{2};

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The operation named in the pending file, "START" or "STOP".
boost::optional<std::string> pending_operation(const upath& file) {
    std::string text;
    bool whole = false;
    if (!detail::read_regular_file_start(file, 64, text, whole)) return boost::none;
    std::istringstream in(text);
    std::string word;
    in >> word;
    if (word == "START" || word == "STOP") return word;
    return boost::none;
}

// The process the master PID record names.
void examine_master(diagnosis& d, const detail::judge_context& context) {
    if (d.master_pid) {
        d.processes.push_back(
            detail::examine(*d.master_pid, "master", d.master_pid_file, master_name, "record", context));
    }
}

// The processes the PID files of the PID folder name.
void examine_pid_files(diagnosis& d, const detail::judge_context& context) {
    // An unreadable PID folder names no process, nor one whose name is a
    // link: it is not followed.
    try {
        detail::for_each_pid_file(d.pid_folder, [&](const char* name, const std::string& role, long pid) {
            const upath file = d.pid_folder / i18n::native_filesystem_to_ustring(name);
            d.processes.push_back(detail::examine(pid, role, file, process_name_of(role), "record", context));
        });
    } catch (const std::exception&) {
        // As for a folder that cannot be listed: what was examined stays.
    }
}

// The records' processes: the master PID record's and every worker and
// logger PID file's.
void examine_processes(diagnosis& d, const detail::judge_context& context) {
    examine_master(d, context);
    examine_pid_files(d, context);
}

bool examined(const diagnosis& d, long pid) {
    for (const auto& p : d.processes)
        if (p.pid == pid && p.alive) return true;
    return false;
}

// The processes with the server's names that name this root and that no
// record names.
void add_scanned(diagnosis& d, const std::vector<util::process::facts>& scan, const detail::judge_context& context) {
    // The live processes examined already, asked once for each scanned one:
    // a scan of thousands against a PID folder of thousands would otherwise
    // compare every pair.
    std::unordered_set<long> known;
    for (const auto& p : d.processes)
        if (p.alive) known.insert(p.pid);
    for (const auto& f : scan) {
        if (!f.alive || known.count(f.pid) || !detail::names_root(f, context)) continue;
        const std::string role = role_of_process(f.name);
        if (role.empty()) continue;
        // Read again: the scan may be older than this diagnosis.
        d.processes.push_back(detail::examine(f.pid, role, upath(), detail::expected_name_of(role), "scan", context));
        if (d.processes.back().alive) known.insert(f.pid);
    }
}

void list_run_files(diagnosis& d) {
    // The socket files of the recorded master and of every master of the
    // instance that was found without its record.
    std::set<long> masters{};
    if (d.master_pid) masters.insert(*d.master_pid);
    for (const auto& p : d.processes)
        if (p.role == "master" && p.alive && p.verdict == process_verdict::instance) masters.insert(p.pid);
    run_places places;
    places.root = d.root;
    places.control_endpoint_file = d.control_endpoint_file;
    places.master_pid_file = d.master_pid_file;
    places.start_record_file = d.start_record_file;
    places.pid_folder = d.pid_folder;
    places.socket_folder = d.socket_folder;
    // One walk of the socket folder finds both the masters' socket files
    // and those of earlier runs whose master no longer lives: those of a
    // master whose PID record is gone are named by its ID alone. A socket
    // file of a live process that bears the master's name and is not known
    // to be the instance's stays.
    std::map<long, std::vector<run_file>> of_master;
    std::vector<run_file> stale;
    try {
        walk_entry_names(d.socket_folder, [&](const char* name) {
            const long pid = socket_file_master(name);
            if (pid <= 0) return;
            const run_file file{d.socket_folder / i18n::native_filesystem_to_ustring(name), "socket file"};
            if (masters.count(pid)) {
                of_master[pid].push_back(file);
                return;
            }
            const util::process::facts f = util::process::read_facts(pid);
            if (f.alive && f.name == std::string(master_name)) return;
            stale.push_back(file);
        }, util::filesystem::link_policy::refuse);
    } catch (const std::exception&) {
        // A socket folder that cannot be listed names no socket file of a
        // master.
        of_master.clear();
    }
    // The stale files, then each master's in the order of their IDs, then
    // the records.
    d.files = stale;
    for (const long master : masters) {
        const auto found = of_master.find(master);
        if (found != of_master.end()) d.files.insert(d.files.end(), found->second.begin(), found->second.end());
    }
    const std::vector<run_file> records = run_files(places, {});
    d.files.insert(d.files.end(), records.begin(), records.end());
}

void ping(diagnosis& d, const steady_clock::time_point& deadline) {
    // Asked once: a diagnosis that pinged before it chose to scan keeps
    // that answer.
    if (d.pinged) return;
    const auto address = detail::control_address(d);
    if (!address) return;
    const auto now = steady_clock::now();
    const auto until = std::min(deadline, now + ping_limit);
    d.pinged = true;
    if (until <= now) {
        d.out_of_time = true;
        d.ping_error = "no time to ask";
        return;
    }
    const detail::control_exchange r = detail::send_command(*address, "ping\n", until);
    // The caller's deadline, shorter than a second, ended it: there was no
    // time to ask, which says nothing about the server. A second of silence
    // from a server that accepted the connection says it is wedged.
    if (r.timed_out && until - now < ask_minimum && deadline < now + ping_limit) d.out_of_time = true;
    if (!r.connected) {
        d.ping_error = "cannot connect to " + *d.control_endpoint + ": " + r.error;
        return;
    }
    d.connected = true;
    if (!r.complete) {
        d.ping_error = "it accepted the connection but did not answer: " + r.error;
        return;
    }
    d.answered = true;
    asio::streambuf buffer;
    std::ostream(&buffer) << r.reply;
    const detail::ping_reply reply = detail::parse_ping_reply(buffer);
    d.answer_text = reply.text;
    if (reply.word != "ack") {
        d.ping_error = "it answered \"" + detail::trimmed(r.reply) + "\" instead of an acknowledgement";
    } else if (!reply.pid_read) {
        d.ping_error = "its acknowledgement holds no process ID";
    } else {
        d.answer_pid = static_cast<long>(reply.pid);
        if (!d.master_pid || *d.answer_pid != *d.master_pid)
            d.ping_error = "it answered with the process ID " + std::to_string(*d.answer_pid);
    }
}

// Asks the server on the HTTP address which root it serves, with the code
// and the address conversion of Controller::which(), within a bounded share
// of the deadline. Adds evidence only: any failure leaves it unasked.
void ask_http(diagnosis& d, const steady_clock::time_point& deadline) {
    if (!d.http_address) return;
    const auto now = steady_clock::now();
    if (deadline <= now) return;
    // Evidence only: a bounded share, never the time the action needs.
    const auto until = std::min(now + http_limit, now + (deadline - now) / 4);
    try {
        const tcp::endpoint endpoint = boost::lexical_cast<tcp::endpoint>(*d.http_address);
        asio::io_context io;
        tcp::socket socket(io);
        boost::system::error_code ec;
        if (!detail::connect_until(socket, endpoint, until, ec)) return;
        const std::string body = detail::request_instance_root(socket, *d.http_address, until);
        if (body.empty()) return;
        d.http_serves = body;
        d.http_other = !same_file(body, d.root.native());
        // A master of the instance in another mount namespace names its
        // root as it sees it: the path is looked up through its root.
        for (const auto& p : d.processes) {
            if (!d.http_other || p.role != "master" || !p.alive || p.verdict != process_verdict::instance) continue;
            if (detail::read_process_facts(p.pid).other_mount_namespace &&
                same_file("/proc/" + std::to_string(p.pid) + "/root" + body, d.root.native()))
                d.http_other = false;
        }
    } catch (const std::exception&) {
    }
}

// Children of a master that is the instance's are the instance's too: the
// processes in doubt whose parent it is are judged again.
void adopt_children(diagnosis& d, detail::judge_context& context) {
    for (const auto& p : d.processes) {
        if (p.role == "master" && p.alive && p.verdict == process_verdict::instance) context.instance_master = p.pid;
    }
    if (context.instance_master == 0) return;
    for (auto& p : d.processes) {
        if (p.role != "master" && p.alive && p.verdict == process_verdict::doubtful && p.parent == context.instance_master)
            p = detail::examine(p.pid, p.role, p.record, p.expected_name, p.found_by, context);
    }
}

// The master that answered with the recorded ID, `answering` (its host ID),
// is judged again with the answer as evidence: it outranks the clocks and a
// start record that disagrees.
void credit_answer(diagnosis& d, detail::judge_context& context, long answering) {
    context.answered_ping = answering;
    for (auto& p : d.processes) {
        if (p.role == "master" && p.pid == answering && p.verdict != process_verdict::instance)
            p = detail::examine(p.pid, "master", p.record, master_name, p.found_by, context);
    }
}

// Whether the verdict is running whatever a scan of the process table would
// add: decide() reaches its ping without the scan's processes (there is no
// writer, there are records, and the host matches or a process of the
// instance lives), the recorded master answered it with its recorded ID,
// that ID is a live master's on this host (so no master in another PID
// namespace, which only the scan finds, can be the one that answered), and
// it is the instance's. The scan only adds processes; none of them is
// looked at on the way to that verdict. Pings, when it gets that far.
bool running_without_scan(diagnosis& d, detail::judge_context& context, const steady_clock::time_point& deadline) {
    const bool records = d.control_endpoint || d.master_pid || !d.control_endpoint_error.empty() ||
                         !d.master_pid_error.empty();
    if (d.lock_holder || !records || !d.master_pid) return false;
    if (!d.host_matches && detail::live_of_instance(d).empty()) return false;
    ping(d, deadline);
    if (!d.answered || !d.ping_error.empty() || !d.answer_pid || *d.answer_pid != *d.master_pid) return false;
    bool live_master = false;
    for (const auto& p : d.processes)
        live_master = live_master || (p.role == "master" && p.alive && p.pid == *d.answer_pid && p.name &&
                                      *p.name == master_name);
    if (!live_master) return false;
    credit_answer(d, context, *d.answer_pid);
    adopt_children(d, context);
    const auto own = detail::live_masters(d, process_verdict::instance);
    return std::any_of(own.begin(), own.end(), [&](const process_evidence* p) { return p->pid == *d.master_pid; });
}

void set_remedy(diagnosis& d, remedy_action action, std::string words) {
    d.action = action;
    d.remedy = std::move(words);
}

// The state from the evidence: the control endpoint is asked when the
// state depends on its answer, and the master that answered is judged again
// with the answer as evidence; the HTTP address is asked when the state
// reached may turn on it; the classification itself reads nothing.
void decide(diagnosis& d, detail::judge_context& context, const steady_clock::time_point& deadline) {
    detail::classification_facts facts;
    if (context.start) facts.start_record_pid = context.start->pid;
    facts.foreign = !d.host_matches && detail::live_of_instance(d).empty();
    if (detail::asks_control_endpoint(d, facts)) {
        ping(d, deadline);
        // The process that answered is examined by the ID it gave: with the
        // recorded ID on the recorded endpoint it is the master whatever the
        // clocks say; with another ID it is looked at as a master found by
        // ping.
        if (d.answered && d.answer_pid) {
            if (d.master_pid && *d.answer_pid == *d.master_pid) {
                facts.answering = detail::answering_master(d, *d.answer_pid);
                credit_answer(d, context, facts.answering);
            } else if (!examined(d, *d.answer_pid)) {
                d.processes.push_back(detail::examine(*d.answer_pid, "master", upath(), master_process_name, "ping", context));
            }
            adopt_children(d, context);
        }
    }
    detail::classification c = detail::classify(d, facts);
    if (detail::asks_http(c.state)) {
        ask_http(d, deadline);
        c = detail::classify(d, facts);
    }
    detail::apply(d, c);
}

}  // namespace

diagnosis diagnose(const upath& root, const steady_clock::time_point& deadline) {
    return diagnose(root, deadline, scan_processes());
}

std::vector<util::process::facts> scan_processes() {
    std::vector<util::process::facts> out;
    // Only what tells the folders a process names is read here; a process
    // that names the root is examined in full when it is judged.
    for (const auto& found : util::process::find_by_name({master_name, worker_name, logger_name})) {
        out.push_back(util::process::read_folder_facts(found.first, found.second));
    }
    return out;
}

namespace {

// The diagnosis, with the scan asked for through `scan`: always, or with
// `lazily` only where it can change the verdict.
diagnosis diagnose_with(const upath& root, const steady_clock::time_point& deadline,
                        const std::function<const std::vector<util::process::facts>&()>& scan, bool lazily);

}  // namespace

lazy_scan::lazy_scan() = default;

const std::vector<util::process::facts>& lazy_scan::processes() {
    if (!taken_) {
        processes_ = scan_processes();
        taken_ = true;
    }
    return processes_;
}

diagnosis diagnose(const upath& root, const steady_clock::time_point& deadline,
                   const std::vector<util::process::facts>& scan) {
    return diagnose_with(root, deadline, [&scan]() -> const std::vector<util::process::facts>& { return scan; },
                         false);
}

diagnosis diagnose(const upath& root, const steady_clock::time_point& deadline, lazy_scan& scan) {
    // A scan the caller has taken already costs nothing more: it is used in
    // full, so that the evidence lists every process it found.
    return diagnose_with(root, deadline, [&scan]() -> const std::vector<util::process::facts>& { return scan.processes(); },
                         !scan.taken());
}

namespace {

diagnosis diagnose_with(const upath& root, const steady_clock::time_point& deadline,
                        const std::function<const std::vector<util::process::facts>&()>& scan, bool lazily) {
    diagnosis d;
    d.root = root;

    // The folder and its version file first: without them there is no
    // instance to look at. The version reader's sentence and code say why,
    // as the tools have always reported it; a refused permission is told
    // apart from absence.
    VersionNumber version(0, 0, 0);
    {
        std::ostringstream why;
        const boost::system::error_code ec = read_instance_version(root, version, why);
        if (ec) {
            const std::string version_file = (root / u".zel_version").native();
            // A root that is no folder is that, whoever asks: root may lack
            // the search permission on a regular file as anyone does.
            struct stat root_st;
            const bool not_folder = ::stat(root.native().c_str(), &root_st) == 0 && !S_ISDIR(root_st.st_mode);
            const util::unique_fd fd(not_folder ? -1 : ::open(version_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
            const bool denied = !not_folder && ((!fd && errno == EACCES) ||
                                                (::access(root.native().c_str(), X_OK) != 0 && errno == EACCES));
            d.state = denied ? instance_state::unreadable : instance_state::not_an_instance;
            d.error = why.str().empty() ? ec.message() : why.str() + ": " + ec.message();
            d.summary = d.error;
            // The usual mistakes in the path are said plainly; the version
            // reader's sentence stays in `error`.
            struct stat st;
            if (!denied) {
                const std::string& text = root.native();
                if (::stat(text.c_str(), &st) != 0) {
                    d.summary = text + " does not exist (" + std::strerror(errno) + ")";
                } else if (!S_ISDIR(st.st_mode)) {
                    d.summary = text + " is not a folder";
                } else if (::lstat(version_file.c_str(), &st) != 0 && errno == ENOENT) {
                    d.summary = text + " is not an instance folder (it has no .zel_version)";
                }
            }
            if (denied) {
                // Root acts as the owner, so the owner must be able to read it.
                set_remedy(d, remedy_action::act_as_owner,
                           "Act as the owner of the instance, or as root (who acts as the owner), and check that "
                           "the owner may read the folder and its .zel_version.");
            } else {
                set_remedy(d, remedy_action::check_path, "Check the path; a new instance has to be created first.");
            }
            return d;
        }
    }

    detail::load_places(d, &version);
    d.pending_operation = pending_operation(root / u".zel_pending");
    d.locks = lock_holders(root);
    for (const auto& h : d.locks)
        if (h.writes && !d.lock_holder) d.lock_holder = h.pid;
    if (!d.lock_holder) d.pending_operation = boost::none;

    // Records from another machine name processes of that machine.
    if (d.control_endpoint || d.master_pid) {
        std::string recorded;
        bool whole = false;
        if (detail::read_regular_file_start(root / u".zel_last_started", 1024 * 1024, recorded, whole) && whole) {
            try {
                d.host_matches = host_signature_matches(detail::this_host_signature(), recorded);
            } catch (const std::exception&) {
            }
        }
    }
    detail::judge_context context = detail::make_context(root, d.master_pid_file);
    context.deadline = deadline;
    d.start_record_applies = static_cast<bool>(context.start);
    // Lazily, the recorded master is looked at first: when it answers for
    // the instance on this host, the verdict is running whatever the other
    // PID files and the scan hold (neither is looked at on the way to it),
    // and neither is read. Otherwise everything is, as for the full
    // diagnosis.
    examine_master(d, context);
    const bool running = lazily && d.host_matches && running_without_scan(d, context, deadline);
    if (!running) {
        // Examined as the full diagnosis examines them, before the master
        // is known to be the instance's; adopt_children then passes that on.
        const long instance_master = context.instance_master;
        context.instance_master = 0;
        examine_pid_files(d, context);
        context.instance_master = instance_master;
        adopt_children(d, context);
        add_scanned(d, scan(), context);
    }
    decide(d, context, deadline);
    list_run_files(d);
    return d;
}

}  // namespace

namespace detail {

diagnosis recovery_evidence(const upath& root, const config::ServerSettings& settings,
                            const std::vector<util::process::facts>& scan) {
    diagnosis d;
    d.root = root;
    detail::place_records(d, settings, true);
    detail::judge_context context = detail::make_context(root, d.master_pid_file);
    d.start_record_applies = static_cast<bool>(context.start);
    examine_processes(d, context);
    adopt_children(d, context);
    add_scanned(d, scan, context);
    list_run_files(d);
    return d;
}

}  // namespace detail

}  // namespace instance
}  // namespace tav
