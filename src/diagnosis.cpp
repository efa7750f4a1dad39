// diagnose() and the recovery steps over its result: the state of an
// instance from its files, its processes and what answers on its endpoints,
// worked out without a Controller so that a broken configuration does not
// hide a running server.
#include <tav/instance/diagnosis.hpp>
#include <tav/instance/run_file_removal.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/lexical_cast.hpp>

#include <tav/config/records.hpp>
#include <tav/config/server_settings.hpp>
#include <tav/i18n/convert.hpp>
#include <tav/instance/Controller.hpp>
#include <tav/instance/exceptions.hpp>
#include <tav/instance/instance_files.hpp>
#include <tav/instance/instance_root.hpp>
#include <tav/instance/main_config.hpp>
#include <tav/util/process.hpp>
#include <tav/util/sysdep.hpp>

#include "decimal_text.hpp"
#include "entry_names.hpp"
#include "host_check.hpp"
#include "host_signature_cache.hpp"
#include "input_file.hpp"
#include "load_settings.hpp"
#include "process_identity.hpp"
#include "recovery_evidence.hpp"
#include "reply_parsing.hpp"
#include "which_response.hpp"
#include "endpoint.hpp"

namespace tav {
namespace instance {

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
// The most bytes read from a reply line or an HTTP response.
constexpr std::size_t reply_limit = 64 * 1024;
// The most bytes of a PID file read.
constexpr std::size_t pid_file_limit = 4096;

// One request and its answer over TCP, all of it bounded by a deadline: the
// connection, the request and either one reply line or everything up to the
// peer's close.
struct exchange_result {
    bool connected = false;
    bool complete = false;
    bool timed_out = false;
    std::string reply;
    std::string error;
};

exchange_result exchange(const tcp::endpoint& endpoint, const std::string& request,
                         const steady_clock::time_point& deadline, bool until_close) {
    exchange_result result;
    asio::io_context io;
    tcp::socket socket(io);
    asio::steady_timer timer(io);
    asio::streambuf buffer(reply_limit);
    bool timed_out = false;

    timer.expires_at(deadline);
    timer.async_wait([&](const boost::system::error_code& ec) {
        if (ec) return;
        timed_out = true;
        boost::system::error_code ignored;
        socket.close(ignored);
    });
    const auto finish = [&](const boost::system::error_code& ec) {
        if (!ec || (until_close && ec == asio::error::eof)) {
            result.complete = true;
        } else {
            result.error = timed_out ? std::string("no answer within the time allowed") : ec.message();
        }
        timer.cancel();
    };
    socket.async_connect(endpoint, [&](const boost::system::error_code& ec) {
        if (ec) return finish(ec);
        result.connected = true;
        asio::async_write(socket, asio::buffer(request), [&](const boost::system::error_code& wec, std::size_t) {
            if (wec) return finish(wec);
            if (until_close) {
                asio::async_read(socket, buffer, asio::transfer_all(),
                                 [&](const boost::system::error_code& rec, std::size_t) { finish(rec); });
            } else {
                asio::async_read_until(socket, buffer, '\n',
                                       [&](const boost::system::error_code& rec, std::size_t) { finish(rec); });
            }
        });
    });
    io.run();
    result.timed_out = timed_out;
    result.reply.assign(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    if (!result.connected && result.error.empty()) result.error = "no connection within the time allowed";
    return result;
}

bool parse_endpoint(const std::string& text, tcp::endpoint& out) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return false;
    try {
        out = tcp::endpoint(address, static_cast<unsigned short>(std::stoul(text.substr(colon + 1))));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

std::string endpoint_text(const tcp::endpoint& e) {
    const std::string address = e.address().to_string();
    return (e.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(e.port());
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool exists(const upath& p) {
    struct stat st;
    return ::lstat(p.native().c_str(), &st) == 0;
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

// The ID in a PID file (0 when it holds none).
long read_pid_file(const upath& file) {
    // A PID file that is a link is not read through.
    struct stat st;
    if (::lstat(file.native().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    std::string text;
    bool whole = false;
    long pid = 0;
    if (!detail::read_regular_file_start(file, pid_file_limit, text, whole) || !detail::extract_long(text, pid)) {
        return 0;
    }
    return pid;
}

std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Why a record that is there cannot be used: the reader's sentence, which
// names the file, and what the file holds (its start, quoted).
std::string record_fault(const upath& root, const upath& file, const std::exception& e) {
    // Only a regular file reached without a link is quoted: of anything
    // else (a link above all, which may lead to a file the record's readers
    // must not see) its kind.
    const int fd = open_instance_file(root, file, O_PATH);
    if (fd < 0) {
        return errno == ELOOP ? std::string(e.what()) + " (it is a link, or reached through one, which is not followed)"
                              : std::string(e.what());
    }
    struct stat st;
    const bool examined = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (examined && !S_ISREG(st.st_mode)) {
        const char* kind = S_ISLNK(st.st_mode)    ? "a link, or reached through one, which is not followed"
                           : S_ISDIR(st.st_mode)  ? "a folder"
                           : S_ISFIFO(st.st_mode) ? "a FIFO"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                                                  : "a device";
        return std::string(e.what()) + " (it is " + kind + ")";
    }
    std::string text;
    bool whole = false;
    if (!detail::read_regular_file_start(file, 64, text, whole)) return e.what();
    const std::string held = trimmed(text);
    if (held.empty()) return std::string(e.what()) + " (it is empty)";
    return std::string(e.what()) + " (it holds \"" + held + (whole ? "\")" : "...\")");
}

void place_records(diagnosis& d, const config::ServerSettings& settings, bool loaded);

// Reads the records and the settings' places into `d`; returns the settings.
config::ServerSettings load_places(diagnosis& d) {
    config::ServerSettings settings;
    bool loaded = false;
    std::ostringstream why;
    try {
        const boost::system::error_code ec = load_settings(d.root, settings, why);
        if (ec) {
            d.config_error = why.str().empty() ? ec.message() : why.str();
        } else {
            std::vector<std::u16string> problems;
            std::set<std::u16string> options;
            if (config::validate_settings(settings, problems, options)) {
                std::ostringstream report;
                config::report_problems(problems, options, report);
                d.config_error = trimmed(report.str());
            } else {
                loaded = true;
            }
        }
    } catch (const main_config_error& e) {
        // Told as every tool tells it: the file (as an absolute path, however
        // the root was given), the place and the reason.
        std::error_code ec;
        const std::filesystem::path file = std::filesystem::absolute(e.file().native(), ec).lexically_normal();
        d.config_error = main_config_error(e.what(), ec ? e.file() : upath(file.string()), e.reason(), e.line(),
                                           e.column())
                             .located();
    } catch (const std::exception& e) {
        d.config_error = e.what();
    }
    if (!loaded) {
        settings = config::ServerSettings();
        settings.set_root(d.root);
        d.assumed = {"control endpoint record " + i18n::ustring_to_utf8(settings.control_endpoint_file()),
                     "master PID record " + i18n::ustring_to_utf8(settings.master_pid_file()),
                     std::string("PID folder ") + default_pid_folder,
                     std::string("socket folder ") + default_socket_folder};
    }
    place_records(d, settings, loaded);
    return settings;
}

// The run's places from `settings` into `d`, and its records read from them.
void place_records(diagnosis& d, const config::ServerSettings& settings, bool loaded) {
    const run_places places = run_places_of(d.root, settings);
    d.control_endpoint_file = places.control_endpoint_file;
    d.master_pid_file = places.master_pid_file;
    d.pid_folder = places.pid_folder;
    d.socket_folder = places.socket_folder;
    d.start_record_file = places.start_record_file;
    if (loaded && settings.http() && settings.http()->port() != 0) {
        std::ostringstream address;
        address << config::http_endpoint(settings.http()->host(), settings.http()->port());
        d.http_address = address.str();
    }
    try {
        d.control_endpoint = endpoint_text(config::read_control_endpoint(settings));
    } catch (const std::exception& e) {
        if (exists(d.control_endpoint_file)) d.control_endpoint_error = record_fault(d.root, d.control_endpoint_file, e);
    }
    try {
        d.master_pid = static_cast<long>(config::read_master_pid(settings));
    } catch (const std::exception& e) {
        if (exists(d.master_pid_file)) d.master_pid_error = record_fault(d.root, d.master_pid_file, e);
    }
}

// The records' processes: the master PID record's and every worker and
// logger PID file's.
void examine_processes(diagnosis& d, const detail::judge_context& context) {
    if (d.master_pid) {
        d.processes.push_back(
            detail::examine(*d.master_pid, "master", d.master_pid_file, master_name, "record", context));
    }
    try {
        walk_entry_names(d.pid_folder, [&](const char* name) {
            const std::string role = pid_file_role(name);
            if (role.empty()) return;
            const upath file = d.pid_folder / i18n::native_filesystem_to_ustring(name);
            const long pid = read_pid_file(file);
            if (pid <= 0) return;
            d.processes.push_back(detail::examine(pid, role, file, process_name_of(role), "record", context));
        }, util::filesystem::link_policy::refuse);
    } catch (const std::exception&) {
        // An unreadable PID folder names no process, nor one whose name is
        // a link: it is not followed.
    }
}

bool examined(const diagnosis& d, long pid) {
    for (const auto& p : d.processes)
        if (p.pid == pid && p.alive) return true;
    return false;
}

// The processes with the server's names that name this root and that no
// record names.
void add_scanned(diagnosis& d, const std::vector<util::process::facts>& scan, const detail::judge_context& context) {
    for (const auto& f : scan) {
        if (!f.alive || examined(d, f.pid) || !detail::names_root(f, context)) continue;
        const std::string role = role_of_process(f.name);
        if (role.empty()) continue;
        // Read again: the scan may be older than this diagnosis.
        d.processes.push_back(detail::examine(f.pid, role, upath(), detail::expected_name_of(role), "scan", context));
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
    d.files = run_files(places, std::vector<long>(masters.begin(), masters.end()));
    // The socket files of earlier runs whose master no longer lives: those
    // of a master whose PID record is gone are named by its ID alone. A
    // socket file of a live process that bears the master's name and is not
    // known to be the instance's stays.
    std::vector<run_file> stale;
    try {
        walk_entry_names(d.socket_folder, [&](const char* name) {
            const long pid = socket_file_master(name);
            if (pid <= 0 || masters.count(pid)) return;
            const util::process::facts f = util::process::read_facts(pid);
            if (f.alive && f.name == std::string(master_name)) return;
            stale.push_back({d.socket_folder / i18n::native_filesystem_to_ustring(name), "socket file"});
        }, util::filesystem::link_policy::refuse);
    } catch (const std::exception&) {
        // A socket folder that cannot be listed names no socket file.
    }
    d.files.insert(d.files.begin(), stale.begin(), stale.end());
}

void ping(diagnosis& d, const steady_clock::time_point& deadline) {
    tcp::endpoint endpoint;
    // Asked once: a diagnosis that pinged before it chose to scan keeps
    // that answer.
    if (d.pinged || !d.control_endpoint || !parse_endpoint(*d.control_endpoint, endpoint)) return;
    const auto now = steady_clock::now();
    const auto until = std::min(deadline, now + ping_limit);
    d.pinged = true;
    if (until <= now) {
        d.out_of_time = true;
        d.ping_error = "no time to ask";
        return;
    }
    const exchange_result r = exchange(endpoint, "ping\n", until, false);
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
        d.ping_error = "it answered \"" + trimmed(r.reply) + "\" instead of an acknowledgement";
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

// The live masters in the evidence with the verdict `v`.
std::vector<const process_evidence*> masters(const diagnosis& d, process_verdict v) {
    std::vector<const process_evidence*> out;
    for (const auto& p : d.processes)
        if (p.role == "master" && p.alive && p.verdict == v) out.push_back(&p);
    return out;
}

// The live processes that are the instance's or in doubt.
std::vector<const process_evidence*> live_of_instance(const diagnosis& d) {
    std::vector<const process_evidence*> out;
    for (const auto& p : d.processes)
        if (p.alive && p.verdict != process_verdict::other) out.push_back(&p);
    return out;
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

// The host ID of the master that answered the ping with `answer`: the
// process with that ID when it is a live master, else a master that the
// scan found whose ID in its own PID namespace is `answer`; `answer` when
// there is none.
long answering_master(const diagnosis& d, long answer) {
    for (const auto& p : d.processes)
        if (p.role == "master" && p.alive && p.pid == answer && p.name && *p.name == master_name) return answer;
    for (const auto& p : d.processes) {
        if (p.role != "master" || !p.alive || p.pid == answer) continue;
        const auto ids = detail::read_process_facts(p.pid).namespace_pids;
        if (ids.size() > 1 && ids.back() == answer) return p.pid;
    }
    return answer;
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
    if (!d.host_matches && live_of_instance(d).empty()) return false;
    ping(d, deadline);
    if (!d.answered || !d.ping_error.empty() || !d.answer_pid || *d.answer_pid != *d.master_pid) return false;
    bool live_master = false;
    for (const auto& p : d.processes)
        live_master = live_master || (p.role == "master" && p.alive && p.pid == *d.answer_pid && p.name &&
                                      *p.name == master_name);
    if (!live_master) return false;
    credit_answer(d, context, *d.answer_pid);
    adopt_children(d, context);
    const auto own = masters(d, process_verdict::instance);
    return std::any_of(own.begin(), own.end(), [&](const process_evidence* p) { return p->pid == *d.master_pid; });
}

void set_remedy(diagnosis& d, remedy_action action, std::string words) {
    d.action = action;
    d.remedy = std::move(words);
}

void decide(diagnosis& d, detail::judge_context& context, const steady_clock::time_point& deadline) {
    // A record that is there but cannot be used is left behind all the same.
    const bool records = d.control_endpoint || d.master_pid || !d.control_endpoint_error.empty() ||
                         !d.master_pid_error.empty();
    const std::string pid_text = d.master_pid ? " (pid " + std::to_string(*d.master_pid) + ")" : std::string();

    if (d.lock_holder) {
        d.state = instance_state::busy;
        d.summary = ping_pending_operation_error(d.pending_operation).what();
        set_remedy(d, remedy_action::wait,
                   "Wait for it to finish (" + lock_holders_text(d.locks, d.pending_operation) + "), then try again.");
        return;
    }
    auto live = live_of_instance(d);
    if (!records) {
        ask_http(d, deadline);
        if (live.empty()) {
            d.state = instance_state::stopped;
            d.summary = "The server is not running.";
            return;
        }
        d.state = instance_state::crashed;
        const auto own = masters(d, process_verdict::instance);
        if (!own.empty()) {
            d.summary = "A master of the instance (pid " + std::to_string(own.front()->pid) +
                        ") runs without its records, with " + plural(live.size(), "process", "processes") +
                        " of the instance alive in all.";
        } else {
            d.summary = "The server is not running, but " + plural(live.size(), "process", "processes") +
                        " of its previous run " + (live.size() == 1 ? "is" : "are") + " still alive.";
        }
        set_remedy(d, remedy_action::kill, "Terminate them by force.");
        return;
    }
    // Records from another machine name processes of that machine, unless a
    // process here shows that the server runs on this one.
    if (!d.host_matches && live.empty()) {
        d.state = instance_state::foreign_host;
        d.summary = "This instance appears to have been started on a different host machine.";
        set_remedy(d, remedy_action::purge, "Delete the files from the previous run.");
        return;
    }

    ping(d, deadline);
    // The process that answered is examined by the ID it gave: with the
    // recorded ID on the recorded endpoint it is the master whatever the
    // clocks say; with another ID it is looked at as a master found by ping.
    long answering = 0;  // the host ID of the master that answered with the recorded ID
    if (d.answered && d.answer_pid) {
        if (d.master_pid && *d.answer_pid == *d.master_pid) {
            answering = answering_master(d, *d.answer_pid);
            credit_answer(d, context, answering);
        } else if (!examined(d, *d.answer_pid)) {
            d.processes.push_back(detail::examine(*d.answer_pid, "master", upath(), master_name, "ping", context));
        }
        adopt_children(d, context);
        live = live_of_instance(d);
    }
    const auto own = masters(d, process_verdict::instance);
    const auto doubtful = masters(d, process_verdict::doubtful);
    // The recorded master: by its ID, or the master that answered with the
    // recorded ID, its ID in its own PID namespace.
    const auto recorded_one = [&](const process_evidence* p) {
        return d.master_pid && (p->pid == *d.master_pid || (answering != 0 && p->pid == answering));
    };
    const auto recorded_own = std::find_if(own.begin(), own.end(), recorded_one);
    const bool own_recorded = recorded_own != own.end();
    if (d.out_of_time && !d.answered && (!own.empty() || !doubtful.empty())) {
        d.state = instance_state::unknown;
        d.summary = "unknown: no time to ask (the deadline ended before the server could answer the ping).";
        set_remedy(d, remedy_action::more_time, "Ask again with more time.");
        return;
    }

    if (d.answered && d.ping_error.empty() && own_recorded) {
        d.state = instance_state::running;
        const long host = (*recorded_own)->pid;
        const std::string both =
            host != *d.master_pid ? " (pid " + std::to_string(host) + "; pid " + std::to_string(*d.master_pid) +
                                        " in its own PID namespace)"
                                  : pid_text;
        d.summary = "The server is running" + both + ": " + d.answer_text;
        if (context.start && context.start->pid == *d.master_pid && host == *d.master_pid &&
            (*recorded_own)->reason.find("start record is stale") != std::string::npos)
            d.summary += " (its start record is stale: it names another start of this process ID)";
        ask_http(d, deadline);
        if (d.http_other) {
            d.state = instance_state::impostor;
            d.summary = "The server" + pid_text + " runs, but the server on " + *d.http_address +
                        " serves another instance: " + *d.http_serves;
            set_remedy(d, remedy_action::other_address, "Stop the other instance, or give this one another HTTP address.");
        }
        return;
    }
    if (!own.empty()) {
        d.state = instance_state::wedged;
        const std::string own_pid = " (pid " + std::to_string(own.front()->pid) + ")";
        if (!own_recorded) {
            d.summary = "The server" + own_pid + " runs, but its master PID record " +
                        (d.master_pid                        ? std::string("names another process")
                         : !d.master_pid_error.empty() ? "cannot be used: " + d.master_pid_error
                                                             : std::string("is missing")) +
                        ".";
        } else if (!d.control_endpoint) {
            // Nothing was asked: there is no endpoint to ask on.
            d.summary = "The server" + own_pid + " runs, but its control endpoint record " +
                        (d.control_endpoint_error.empty() ? std::string("is missing")
                                                          : "cannot be used: " + d.control_endpoint_error) +
                        ".";
        } else {
            const std::string why = d.ping_error.empty() ? "it does not answer" : d.ping_error;
            d.summary = "The server" + own_pid + " runs but does not answer properly: " + why + ".";
        }
        // A master that a signal stopped cannot answer; it is the instance's
        // by the identity rule, so letting it continue is the gentle remedy.
        if (own_recorded && own.front()->state == 'T') {
            d.summary = "The server" + own_pid + " is stopped (signal) and cannot answer" +
                        (d.ping_error.empty() ? std::string() : ": " + d.ping_error) + ".";
            set_remedy(d, remedy_action::resume,
                       "Let it continue (SIGCONT to pid " + std::to_string(own.front()->pid) +
                           "); if it then does not answer, terminate the server by force.");
            return;
        }
        set_remedy(d, remedy_action::kill, "Terminate the server by force.");
        return;
    }
    if (!doubtful.empty()) {
        // Something that may be the master runs: nothing is deleted while it
        // does, and it is signalled only when forced.
        const process_evidence& m = *doubtful.front();
        d.state = instance_state::wedged;
        d.summary = "A process that may be the instance's master (pid " + std::to_string(m.pid) +
                    ") runs, " + m.reason + ".";
        if (!m.signal_permitted) {
            set_remedy(d, remedy_action::act_as_owner,
                       "Act as the user it runs as" + (m.user_name ? " (" + *m.user_name + ")" : std::string()) +
                           ", or as root.");
        } else {
            set_remedy(d, remedy_action::kill_forced,
                       "Make sure it is the instance's, then terminate it by force, the processes in doubt included.");
        }
        return;
    }
    if (d.connected) {
        ask_http(d, deadline);
        d.state = instance_state::impostor;
        std::string whose;
        for (const auto& p : d.processes) {
            if (p.role == "master" && p.alive && p.verdict == process_verdict::other) {
                whose = " (" + p.reason + ")";
                break;
            }
        }
        d.summary = "Another program answers on the recorded control endpoint " + *d.control_endpoint + whose + ".";
        set_remedy(d, remedy_action::identify,
                   "Find out which instance answers there, then delete the files from the previous run.");
        return;
    }
    ask_http(d, deadline);
    d.state = instance_state::crashed;
    // A record that cannot be used is named with what is wrong with it.
    const std::string& damaged = !d.control_endpoint_error.empty() ? d.control_endpoint_error : d.master_pid_error;
    const std::string note = damaged.empty() ? std::string() : "; " + damaged;
    d.summary = "The server is not running, but files from its previous run are left behind" + note + ".";
    if (!live.empty()) {
        // A purge refuses while they live: the kill is the one remedy.
        d.summary = "The server is not running, but files and " + plural(live.size(), "process", "processes") +
                    " from its previous run are left behind" + note + ".";
        set_remedy(d, remedy_action::kill, "Terminate the processes it left by force, then delete the files.");
        return;
    }
    set_remedy(d, remedy_action::purge, "Delete the files from the previous run.");
}

}  // namespace

std::string process_state_text(char state) {
    switch (state) {
    case 0: return "";
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "waiting on the disk";
    case 'T': return "stopped (signal)";
    case 't': return "stopped (tracer)";
    case 'I': return "idle";
    case 'W': return "paging";
    case 'P': return "parked";
    default: return std::string(1, state);
    }
}

const char* state_name(instance_state state) {
    switch (state) {
    case instance_state::running: return "running";
    case instance_state::stopped: return "stopped";
    case instance_state::crashed: return "crashed";
    case instance_state::wedged: return "wedged";
    case instance_state::impostor: return "impostor";
    case instance_state::busy: return "busy";
    case instance_state::foreign_host: return "foreign_host";
    case instance_state::not_an_instance: return "not_an_instance";
    case instance_state::unreadable: return "unreadable";
    case instance_state::unknown: return "unknown";
    }
    return "unknown";
}

int status_exit_code(instance_state state) {
    switch (state) {
    case instance_state::running: return 0;
    case instance_state::crashed: return 1;
    case instance_state::stopped: return 3;
    default: return 4;
    }
}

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
    return diagnose_with(root, deadline, [&scan]() -> const std::vector<util::process::facts>& { return scan.processes(); },
                         true);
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
    {
        VersionNumber version(0, 0, 0);
        std::ostringstream why;
        const boost::system::error_code ec = read_instance_version(root, version, why);
        if (ec) {
            const std::string version_file = (root / u".zel_version").native();
            // A root that is no folder is that, whoever asks: root may lack
            // the search permission on a regular file as anyone does.
            struct stat root_st;
            const bool not_folder = ::stat(root.native().c_str(), &root_st) == 0 && !S_ISDIR(root_st.st_mode);
            const int fd = not_folder ? -1 : ::open(version_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            const bool denied = !not_folder && ((fd < 0 && errno == EACCES) ||
                                                (::access(root.native().c_str(), X_OK) != 0 && errno == EACCES));
            if (fd >= 0) ::close(fd);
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

    load_places(d);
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
    examine_processes(d, context);
    adopt_children(d, context);
    if (!lazily || !running_without_scan(d, context, deadline)) add_scanned(d, scan(), context);
    decide(d, context, deadline);
    list_run_files(d);
    return d;
}

}  // namespace

bool may_signal(const process_evidence& e, bool force) {
    if (!e.alive || !e.signal_permitted) return false;
    return e.verdict == process_verdict::instance || (force && e.verdict == process_verdict::doubtful);
}

stop_outcome request_stop(const diagnosis& d, const steady_clock::time_point& deadline) {
    stop_outcome out;
    tcp::endpoint endpoint;
    if (!d.control_endpoint || !parse_endpoint(*d.control_endpoint, endpoint)) {
        out.error = "no control endpoint is recorded";
        return out;
    }
    const exchange_result r = exchange(endpoint, "stop\n", deadline, false);
    if (!r.complete) {
        out.error = r.error;
        return out;
    }
    asio::streambuf buffer;
    std::ostream(&buffer) << r.reply;
    try {
        const auto reply = detail::parse_status_and_rest(buffer);
        out.answered = true;
        out.status = boost::get<0>(reply);
        out.text = trimmed(boost::get<1>(reply));
    } catch (const std::exception&) {
        out.error = "it answered \"" + trimmed(r.reply) + "\", which holds no status";
    }
    return out;
}

namespace {

// The context a diagnosis was judged in, for judging its processes again.
detail::judge_context context_of(const diagnosis& d) {
    detail::judge_context c = detail::make_context(d.root, d.master_pid_file);
    if (d.answered && d.answer_pid && d.master_pid && *d.answer_pid == *d.master_pid)
        c.answered_ping = answering_master(d, *d.answer_pid);
    for (const auto& p : d.processes)
        if (p.role == "master" && p.alive && p.verdict == process_verdict::instance) c.instance_master = p.pid;
    return c;
}

// The processes of `d` in the order they are signalled: the master first,
// so that it cannot start new workers meanwhile; each ID once.
std::vector<const process_evidence*> signal_order(const diagnosis& d) {
    std::vector<const process_evidence*> order;
    std::set<long> seen;
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& p : d.processes) {
            if ((p.role == "master") != (pass == 0)) continue;
            if (!p.alive || !seen.insert(p.pid).second) continue;
            order.push_back(&p);
        }
    }
    return order;
}

std::string uid_text(const process_evidence& p) {
    if (!p.user) return "another user";
    return (p.user_name ? *p.user_name + " " : std::string()) + "(uid " + std::to_string(*p.user) + ")";
}

// The step that signalling `o` was, for an observer.
recovery_step signal_step(const signal_outcome& o, std::exception_ptr error) {
    recovery_step step;
    step.what = o.signalled ? recovery_step::kind::signalled : recovery_step::kind::not_signalled;
    step.pid = o.process.pid;
    step.role = o.process.role;
    step.verdict = verdict_name(o.process.verdict);
    step.process_name = o.process.name ? *o.process.name : o.process.expected_name;
    step.note = o.reason;
    step.error = error;
    return step;
}

// Signals one process after pinning it and judging it once more; the failure
// of the signal, if any, goes to `error`.
signal_outcome signal_one(const process_evidence& p, bool force, const detail::judge_context& context, bool dry_run,
                          bool& denied, std::exception_ptr* error = nullptr) {
    signal_outcome o;
    o.process = p;
    process_evidence now = p;
    now.alive = false;
    const auto still_it = [&]() {
        now = detail::examine(p.pid, p.role, p.record, p.expected_name, p.found_by, context);
        return may_signal(now, force);
    };
    if (dry_run) {
        o.signalled = still_it();
    } else {
        try {
            o.signalled = util::process::kill_checked(p.pid, still_it);
        } catch (const std::system_error& e) {
            if (error) *error = std::current_exception();
            if (e.code().value() == EPERM) {
                denied = true;
                o.reason = "the system refused the signal: this user may not signal a process of " + uid_text(now) +
                           "; that user or root can";
            } else {
                o.reason = e.what();
            }
        } catch (const std::exception& e) {
            if (error) *error = std::current_exception();
            o.reason = e.what();
        }
    }
    o.process = now;
    if (!o.signalled && o.reason.empty()) o.reason = now.alive ? now.reason : "no process has this ID";
    return o;
}

std::string refusal_reason(const process_evidence& p, bool force) {
    if (!p.signal_permitted) {
        return "this user may not signal it: it runs as " + uid_text(p) + "; that user or root can";
    }
    if (p.verdict == process_verdict::doubtful && !force) return p.reason + " (signalled only when forced)";
    return p.reason;
}

}  // namespace

std::vector<signal_outcome> terminate(const diagnosis& d, bool force, bool dry_run) {
    // The kill's own plan and its own way of signalling, keeping every file.
    recovery_plan plan = plan_recovery(d, recovery_kind::kill, force);
    plan.files.clear();
    plan.keep_files = true;
    plan.keep_reason = "terminate deletes no file";
    std::vector<signal_outcome> signalled;
    if (!dry_run) signalled = carry_out(d, plan, steady_clock::now()).signals;
    std::vector<signal_outcome> out;
    const detail::judge_context context = context_of(d);
    bool denied = false;
    std::size_t next = 0;
    for (const auto& s : plan.processes) {
        if (!s.signal) {
            signal_outcome o;
            o.process = s.process;
            o.reason = s.reason;
            out.push_back(o);
        } else if (dry_run) {
            out.push_back(signal_one(s.process, force, context, true, denied));
        } else {
            out.push_back(signalled.at(next++));
        }
    }
    return out;
}

recovery_plan plan_recovery(const diagnosis& d, recovery_kind kind, bool force) {
    recovery_plan plan;
    plan.kind = kind;
    plan.force = force;
    std::vector<std::string> blocking;
    for (const process_evidence* p : signal_order(d)) {
        planned_signal s;
        s.process = *p;
        if (kind == recovery_kind::kill && may_signal(*p, force)) {
            s.signal = true;
            s.reason = p->reason;
        } else {
            s.reason = kind == recovery_kind::purge && p->verdict != process_verdict::other
                           ? p->reason + " (a purge signals nothing)"
                           : refusal_reason(*p, force);
            if (p->verdict != process_verdict::other) {
                blocking.push_back("the " + p->role + " (pid " + std::to_string(p->pid) + ") lives: " + p->reason);
            }
        }
        plan.processes.push_back(s);
    }
    if (!blocking.empty()) {
        plan.keep_files = true;
        plan.keep_reason = "The files of the run are kept while a process that is or may be the instance's lives; ";
        for (std::size_t i = 0; i < blocking.size(); ++i) plan.keep_reason += (i ? "; " : "") + blocking[i];
        plan.keep_reason += ".";
    } else {
        plan.files = d.files;
    }
    return plan;
}

recovery_outcome carry_out(const diagnosis& d, const recovery_plan& plan, const steady_clock::time_point& deadline) {
    return carry_out(d, plan, deadline, recovery_observer());
}

recovery_outcome carry_out(const diagnosis& d, const recovery_plan& plan, const steady_clock::time_point& deadline,
                           const recovery_observer& observer) {
    recovery_outcome out;
    const detail::judge_context context = context_of(d);
    std::vector<long> signalled;
    bool failed = false;
    for (const auto& s : plan.processes) {
        if (!s.signal) continue;
        std::exception_ptr error;
        signal_outcome o = signal_one(s.process, plan.force, context, false, out.denied, &error);
        if (observer) observer(signal_step(o, error));
        if (o.signalled) {
            signalled.push_back(o.process.pid);
        } else if (o.process.alive) {
            // Refused at the last look, or the signal failed: it lives on.
            failed = true;
        }
        out.signals.push_back(o);
    }
    // Processes sent SIGKILL end within moments; the deadline may have
    // passed already, so they get at least half a second.
    const auto until = std::max(deadline, steady_clock::now() + std::chrono::milliseconds(500));
    out.still_alive = wait_for_exit(signalled, until);
    if (plan.keep_files) {
        out.files_kept = true;
        out.kept_reason = plan.keep_reason;
    } else if (failed || !out.still_alive.empty()) {
        out.files_kept = true;
        out.kept_reason = out.denied ? "The files of the run are kept: a process of the instance could not be signalled."
                                     : "The files of the run are kept: a process of the instance has not ended.";
    } else {
        diagnosis now = d;
        now.files = plan.files;
        try {
            out.deleted = purge_files(now, false, observer);
        } catch (const run_files_kept_error& e) {
            out.deleted = e.deleted();
            out.files_kept = true;
            out.kept_reason = e.what();
        }
    }
    return out;
}

namespace {

// The inodes of the TCP sockets that receive connections to `endpoint`, from
// the kernel's tables of this network namespace (IPv4 and IPv6): those that
// listen on its address and port, or, when none does, those that listen on
// the wildcard address of its family with that port. A socket on the same
// port of another address never counts.
std::set<std::string> listening_inodes(const tcp::endpoint& endpoint) {
    using bytes16 = asio::ip::address_v6::bytes_type;
    const bool want_v4 = endpoint.address().is_v4() ||
                         (endpoint.address().is_v6() && endpoint.address().to_v6().is_v4_mapped());
    const bytes16 want =
        endpoint.address().is_v4()
            ? asio::ip::make_address_v6(asio::ip::v4_mapped, endpoint.address().to_v4()).to_bytes()
            : endpoint.address().to_v6().to_bytes();
    std::set<std::string> exact, wildcard;
    for (const bool v6 : {false, true}) {
        std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode))
                continue;
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos || inode == "0") continue;  // 0A: listening
            const std::string hex = local.substr(0, colon);
            if (hex.size() != (v6 ? 32u : 8u)) continue;
            unsigned long port = 0;
            // Each group of eight digits is a 32-bit word of the address in
            // the kernel's memory order.
            bytes16 got{};
            bool zero = true;
            try {
                port = std::stoul(local.substr(colon + 1), nullptr, 16);
                unsigned char raw[16] = {};
                for (std::size_t i = 0; i < hex.size() / 8; ++i) {
                    const std::uint32_t word = static_cast<std::uint32_t>(std::stoul(hex.substr(i * 8, 8), nullptr, 16));
                    std::memcpy(raw + i * 4, &word, 4);
                }
                if (v6) {
                    std::memcpy(got.data(), raw, 16);
                } else {
                    asio::ip::address_v4::bytes_type four{};
                    std::memcpy(four.data(), raw, 4);
                    got = asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::address_v4(four)).to_bytes();
                }
                for (std::size_t i = 0; i < (v6 ? 16u : 4u); ++i) zero = zero && raw[i] == 0;
            } catch (const std::exception&) {
                continue;
            }
            if (port != endpoint.port()) continue;
            if (got == want) {
                exact.insert(inode);
            } else if (zero && (v6 || want_v4)) {
                // 0.0.0.0 receives IPv4 connections only, :: may receive both.
                wildcard.insert(inode);
            }
        }
    }
    return exact.empty() ? wildcard : exact;
}

// Whether process `pid` holds one of the sockets `inodes` among its open
// descriptors.
bool holds_socket(long pid, const std::set<std::string>& inodes) {
    if (inodes.empty()) return false;
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_error;
        const std::string target = std::filesystem::read_symlink(it->path(), link_error).string();
        if (link_error || target.compare(0, 8, "socket:[") != 0 || target.back() != ']') continue;
        if (inodes.count(target.substr(8, target.size() - 9))) return true;
    }
    return false;
}

// The master that the diagnosis attributes to the instance and that serves
// the recorded control endpoint, or none.
const process_evidence* endpoint_master(const diagnosis& d) {
    std::vector<const process_evidence*> masters;
    for (const auto& p : d.processes)
        if (p.role == "master" && p.alive && p.verdict == process_verdict::instance) masters.push_back(&p);
    if (masters.empty() || !d.connected) return nullptr;
    // A master that answered the ping named itself (its ID in its own PID
    // namespace, when it lives in another).
    if (d.answered && d.answer_pid) {
        const long answering = answering_master(d, *d.answer_pid);
        for (const process_evidence* p : masters)
            if (p->pid == answering) return p;
        return nullptr;
    }
    // A master that accepted the connection and said nothing: the socket
    // that receives connections to the recorded endpoint must be one of its
    // own. A record copied from another instance names that instance's
    // server, which a stop command must never reach.
    tcp::endpoint endpoint;
    if (!d.control_endpoint || !parse_endpoint(*d.control_endpoint, endpoint)) return nullptr;
    const std::set<std::string> inodes = listening_inodes(endpoint);
    for (const process_evidence* p : masters)
        if (holds_socket(p->pid, inodes)) return p;
    return nullptr;
}

}  // namespace

ladder_outcome stop_ladder(const diagnosis& d, bool force, const steady_clock::time_point& deadline) {
    return stop_ladder(d, force, deadline, recovery_observer());
}

ladder_outcome stop_ladder(const diagnosis& d, bool force, const steady_clock::time_point& deadline,
                           const recovery_observer& observer) {
    ladder_outcome out;
    // The stop command goes to the recorded endpoint only when it is the
    // instance's own master that listens there (a wedged one may still obey).
    if (const process_evidence* master = endpoint_master(d)) {
        out.stop_sent = true;
        out.reply = request_stop(d, deadline);
        if (observer) {
            recovery_step step;
            step.what = recovery_step::kind::stop_sent;
            step.pid = master->pid;
            step.role = master->role;
            step.verdict = verdict_name(master->verdict);
            step.process_name = master->name ? *master->name : master->expected_name;
            step.note = *d.control_endpoint;
            observer(step);
        }
        if (out.reply.answered && wait_for_exit({master->pid}, deadline).empty()) out.stopped = true;
    }
    // What the server removed meanwhile, and what is left, is looked at anew.
    out.after = diagnose(d.root, steady_clock::now());
    if (out.stopped && live_of_instance(out.after).empty()) {
        // It removed its own records on the way out; what it left is deleted.
        out.plan = plan_recovery(out.after, recovery_kind::purge, false);
        try {
            out.recovery.deleted = purge_files(out.after, false, observer);
        } catch (const run_files_kept_error& e) {
            out.recovery.deleted = e.deleted();
            out.recovery.files_kept = true;
            out.recovery.kept_reason = e.what();
        }
        return out;
    }
    out.plan = plan_recovery(out.after, recovery_kind::kill, force);
    out.recovery = carry_out(out.after, out.plan, deadline, observer);
    return out;
}

std::vector<run_file> purge_files(const diagnosis& d, bool dry_run) {
    return purge_files(d, dry_run, recovery_observer());
}

std::vector<run_file> purge_files(const diagnosis& d, bool dry_run, const recovery_observer& observer) {
    // A link is removed itself, a file already gone is no error. Each file
    // goes by its kind (run_file_removal.hpp): a folder, FIFO or device at a
    // file's name is kept, and named once the others are done. Any other
    // failure keeps that file too, and the others are still tried; it is
    // thrown at the end. Each file deleted or kept is reported as it goes.
    std::vector<run_file> removed, kept;
    std::string why;
    std::exception_ptr first;
    for (const auto& f : d.files) {
        recovery_step step;
        step.file = f;
        std::string refusal = dry_run ? run_file_refusal(f, d.root) : std::string();
        if (refusal.empty() && !dry_run) {
            try {
                remove_run_file(f, d.root, refusal);
            } catch (const std::exception& e) {
                step.what = recovery_step::kind::kept;
                step.note = e.what();
                step.error = std::current_exception();
                if (!first) first = step.error;
                if (observer) observer(step);
                continue;
            }
        }
        if (!refusal.empty()) {
            kept.push_back(f);
            why += (why.empty() ? "" : "\n") + refusal + ".";
            if (!dry_run && observer) {
                step.what = recovery_step::kind::kept;
                step.note = refusal;
                step.error = std::make_exception_ptr(std::runtime_error(refusal));
                observer(step);
            }
            continue;
        }
        if (!dry_run && observer) {
            step.what = recovery_step::kind::deleted;
            observer(step);
        }
        removed.push_back(f);
    }
    if (first) std::rethrow_exception(first);
    if (!kept.empty()) throw run_files_kept_error(std::move(removed), std::move(kept), why);
    return removed;
}

const char* verdict_name(process_verdict verdict) {
    switch (verdict) {
    case process_verdict::instance: return "instance";
    case process_verdict::other: return "other";
    case process_verdict::doubtful: return "doubtful";
    }
    return "unknown";
}

const char* remedy_name(remedy_action action) {
    switch (action) {
    case remedy_action::none: return "none";
    case remedy_action::start: return "start";
    case remedy_action::wait: return "wait";
    case remedy_action::kill: return "kill";
    case remedy_action::kill_forced: return "kill_forced";
    case remedy_action::purge: return "purge";
    case remedy_action::kill_or_purge: return "kill_or_purge";
    case remedy_action::identify: return "identify";
    case remedy_action::other_address: return "other_address";
    case remedy_action::act_as_owner: return "act_as_owner";
    case remedy_action::check_path: return "check_path";
    case remedy_action::more_time: return "more_time";
    case remedy_action::resume: return "resume";
    }
    return "unknown";
}

void record_master_start(const upath& root, long pid) {
    diagnosis d;
    d.root = root;
    load_places(d);
    if (!d.master_pid || *d.master_pid != pid) {
        throw std::system_error(ESRCH, std::generic_category(),
                                "the master PID record does not name process " + std::to_string(pid));
    }
    struct stat st;
    if (::lstat(d.master_pid_file.native().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw std::system_error(errno ? errno : EINVAL, std::generic_category(),
                                "cannot examine " + d.master_pid_file.utf8());
    }
    const util::process::facts f = util::process::read_facts(pid);
    if (!f.alive || !f.start_ticks) {
        throw std::system_error(ESRCH, std::generic_category(), "process " + std::to_string(pid) + " cannot be examined");
    }
    struct stat root_st;
    if (::stat(root.native().c_str(), &root_st) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot examine " + root.utf8());
    }
    // Tied to this folder by its identity and to the master PID record by
    // what the server's writing of it left: its size and modification time.
    detail::start_record r;
    r.boot = util::process::boot_id();
    r.pid = pid;
    r.ticks = *f.start_ticks;
    r.root_device = static_cast<unsigned long long>(root_st.st_dev);
    r.root_inode = static_cast<unsigned long long>(root_st.st_ino);
    r.record_size = static_cast<unsigned long long>(st.st_size);
    r.record_seconds = static_cast<long long>(st.st_mtim.tv_sec);
    r.record_nanoseconds = st.st_mtim.tv_nsec;
    const std::string text = detail::start_record_text(r);
    // Written beside its final name and renamed over it, never through a
    // link planted at that name.
    const upath file = d.start_record_file;
    const std::string temporary = file.native() + ".tmp" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + temporary);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int write_error = errno;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), file.native().c_str()) != 0) {
        const int err = written ? errno : write_error;
        ::unlink(temporary.c_str());
        throw std::system_error(err, std::generic_category(), "cannot write " + file.utf8());
    }
}

bool remove_start_record(const upath& root) {
    const upath file = root / i18n::utf8_to_ustring(start_record_name);
    struct stat st;
    if (::lstat(file.native().c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        throw std::system_error(errno, std::generic_category(), "cannot examine " + file.utf8());
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        throw std::system_error(EISDIR, std::generic_category(),
                                "refusing to remove " + file.utf8() + ": it is not a regular file or a link");
    }
    if (::unlink(file.native().c_str()) != 0 && errno != ENOENT) {
        throw std::system_error(errno, std::generic_category(), "cannot remove " + file.utf8());
    }
    return true;
}

std::vector<long> wait_for_exit(const std::vector<long>& pids, const steady_clock::time_point& deadline) {
    std::vector<long> left;
    for (long pid : pids)
        if (!util::process::wait_for_exit_until(pid, deadline)) left.push_back(pid);
    return left;
}

namespace detail {

diagnosis recovery_evidence(const upath& root, const config::ServerSettings& settings,
                            const std::vector<util::process::facts>& scan) {
    diagnosis d;
    d.root = root;
    place_records(d, settings, true);
    detail::judge_context context = detail::make_context(root, d.master_pid_file);
    d.start_record_applies = static_cast<bool>(context.start);
    examine_processes(d, context);
    adopt_children(d, context);
    add_scanned(d, scan, context);
    list_run_files(d);
    return d;
}

std::set<long> recorded_pids(const upath& folder) {
    std::set<long> pids;
    diagnosis d;
    d.root = folder;
    load_places(d);
    if (d.master_pid) pids.insert(*d.master_pid);
    try {
        walk_entry_names(d.pid_folder, [&](const char* name) {
            if (pid_file_role(name).empty()) return;
            const long pid = read_pid_file(d.pid_folder / i18n::native_filesystem_to_ustring(name));
            if (pid > 0) pids.insert(pid);
        }, util::filesystem::link_policy::refuse);
    } catch (const std::exception&) {
    }
    return pids;
}

}  // namespace detail

}  // namespace instance
}  // namespace tav
