// diagnose() and the recovery steps over its result: the state of an
// instance from its files, its processes and what answers on its endpoints,
// worked out without a Controller so that a broken configuration does not
// hide a running server.
#include <tav/instance/diagnosis.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <tav/config/records.hpp>
#include <tav/config/server_settings.hpp>
#include <tav/i18n/convert.hpp>
#include <tav/instance/Controller.hpp>
#include <tav/instance/exceptions.hpp>
#include <tav/instance/instance_files.hpp>
#include <tav/util/process.hpp>
#include <tav/util/sysdep.hpp>

#include "decimal_text.hpp"
#include "entry_names.hpp"
#include "host_check.hpp"
#include "input_file.hpp"
#include "load_settings.hpp"
#include "process_identity.hpp"
#include "reply_parsing.hpp"

namespace tav {
namespace instance {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::steady_clock;

const char* const master_name = "zel_master_app";
const char* const worker_name = "zel_worker_app";
const char* const logger_name = "zel_rotatelogs";

// Where the server keeps its PID files and socket files when the settings
// name no place.
const char16_t* const default_pid_folder = u"run";
const char16_t* const default_socket_folder = u".zel_socket";

// How long one ping may take, as the library's ping() waits; an earlier
// deadline of the caller's cuts it shorter.
const std::chrono::microseconds ping_limit{Controller::default_timeout.total_microseconds()};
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

// The process that holds a write lock on the file, from the kernel's list
// of locks: reading it takes no lock and opens no descriptor on the file,
// which would release the caller's own locks on it when closed.
boost::optional<long> write_lock_holder(const upath& lock_file) {
    struct stat st;
    if (::stat(lock_file.native().c_str(), &st) != 0) return boost::none;
    std::ifstream locks("/proc/locks");
    char device[64];
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    for (std::string line; std::getline(locks, line);) {
        // "1: POSIX  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; blocked
        // requests are marked "->" and hold nothing.
        std::istringstream in(line);
        std::string number, kind, mode, access, pid, dev;
        in >> number >> kind;
        if (kind == "->") continue;
        in >> mode >> access >> pid >> dev;
        if (access != "WRITE" || dev != device) continue;
        long holder = 0;
        if (!detail::extract_long(pid, holder)) continue;
        if (holder == static_cast<long>(::getpid())) return boost::none;
        return holder;
    }
    return boost::none;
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
    std::string text;
    bool whole = false;
    long pid = 0;
    if (!detail::read_regular_file_start(file, pid_file_limit, text, whole) || !detail::extract_long(text, pid)) {
        return 0;
    }
    return pid;
}

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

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
    } catch (const std::exception& e) {
        d.config_error = e.what();
    }
    if (!loaded) {
        settings = config::ServerSettings();
        settings.set_root(d.root);
        d.assumed = {"control endpoint record " + i18n::ustring_to_utf8(settings.control_endpoint_file()),
                     "master PID record " + i18n::ustring_to_utf8(settings.master_pid_file()),
                     "PID folder " + i18n::ustring_to_utf8(default_pid_folder),
                     "socket folder " + i18n::ustring_to_utf8(default_socket_folder)};
    }
    d.control_endpoint_file = settings.control_endpoint_path();
    d.master_pid_file = settings.master_pid_path();
    d.pid_folder = settings.pid_root() && !settings.pid_root()->empty() ? *settings.pid_root()
                                                                        : d.root / default_pid_folder;
    d.socket_folder = d.root / (settings.socket_root() ? *settings.socket_root() : std::u16string(default_socket_folder));
    if (loaded && settings.http() && settings.http()->port() != 0) {
        std::ostringstream address;
        address << config::http_endpoint(settings.http()->host(), settings.http()->port());
        d.http_address = address.str();
    }
    try {
        d.control_endpoint = endpoint_text(config::read_control_endpoint(settings));
    } catch (const std::exception&) {
    }
    try {
        d.master_pid = static_cast<long>(config::read_master_pid(settings));
    } catch (const std::exception&) {
    }
    return settings;
}

void examine_processes(diagnosis& d) {
    if (d.master_pid) {
        d.processes.push_back(
            detail::examine_process(*d.master_pid, d.master_pid_file, "master", master_name, d.root, d.host_matches));
    }
    try {
        walk_entry_names(d.pid_folder, [&](const char* name) {
            const bool worker = starts_with(name, "worker_");
            if (!worker && !starts_with(name, "logger")) return;
            const upath file = d.pid_folder / i18n::native_filesystem_to_ustring(name);
            const long pid = read_pid_file(file);
            if (pid <= 0) return;
            d.processes.push_back(detail::examine_process(pid, file, worker ? "worker" : "logger",
                                                          worker ? worker_name : logger_name, d.root,
                                                          d.host_matches));
        });
    } catch (const std::exception&) {
        // An unreadable PID folder names no process.
    }
}

void list_run_files(diagnosis& d) {
    if (d.master_pid) {
        const std::string prefix = "vornell-tav-local-socket." + std::to_string(*d.master_pid) + ".";
        try {
            walk_entry_names(d.socket_folder, [&](const char* name) {
                if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) return;
                d.files.push_back({d.socket_folder / i18n::native_filesystem_to_ustring(name), "socket file"});
            }, util::filesystem::link_policy::refuse);
        } catch (const std::exception&) {
            // A link at the socket folder's name is not followed.
        }
    }
    if (exists(d.control_endpoint_file)) d.files.push_back({d.control_endpoint_file, "control endpoint record"});
    if (exists(d.master_pid_file)) d.files.push_back({d.master_pid_file, "master PID record"});
}

void ping(diagnosis& d, const steady_clock::time_point& deadline) {
    tcp::endpoint endpoint;
    if (!d.control_endpoint || !parse_endpoint(*d.control_endpoint, endpoint)) return;
    d.pinged = true;
    const exchange_result r = exchange(endpoint, "ping\n", std::min(deadline, steady_clock::now() + ping_limit), false);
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

void ask_http(diagnosis& d, const steady_clock::time_point& deadline) {
    tcp::endpoint endpoint;
    if (!d.http_address) return;
    std::string address = *d.http_address;
    if (!parse_endpoint(address, endpoint)) return;
    const auto until = std::min(deadline, steady_clock::now() + http_limit);
    if (until <= steady_clock::now()) return;
    const exchange_result r = exchange(
        endpoint, "GET /control/instance_root HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n", until,
        true);
    if (!r.connected || !r.complete) return;
    const auto head_end = r.reply.find("\r\n\r\n");
    if (head_end == std::string::npos || r.reply.compare(0, 9, "HTTP/1.1 ") != 0 ||
        r.reply.compare(9, 3, "200") != 0)
        return;
    const std::string body = r.reply.substr(head_end + 4);
    if (body.empty()) return;
    d.http_serves = body;
    d.http_other = !same_file(body, d.root.native());
}

const process_evidence* master_of(const diagnosis& d) {
    for (const auto& p : d.processes)
        if (p.role == "master") return &p;
    return nullptr;
}

std::vector<const process_evidence*> live_of_instance(const diagnosis& d) {
    std::vector<const process_evidence*> out;
    for (const auto& p : d.processes)
        if (p.alive && p.belongs) out.push_back(&p);
    return out;
}

void decide(diagnosis& d, const steady_clock::time_point& deadline) {
    const bool records = d.control_endpoint || d.master_pid;
    const process_evidence* master = master_of(d);
    const bool own_master = master && master->alive && master->belongs;
    const auto live = live_of_instance(d);
    const std::string kill_hint = "Run \"zel-stop --kill\" to forcibly terminate the server.";
    const std::string pid_text = d.master_pid ? " (pid " + std::to_string(*d.master_pid) + ")" : std::string();

    if (d.lock_holder) {
        d.state = instance_state::busy;
        d.summary = ping_pending_operation_error(d.pending_operation).what();
        d.remedy = "Wait for it to finish (process " + std::to_string(*d.lock_holder) +
                   " holds the lock), then try again.";
        return;
    }
    if (!records) {
        ask_http(d, deadline);
        if (live.empty()) {
            d.state = instance_state::stopped;
            d.summary = "The server is not running.";
        } else {
            d.state = instance_state::crashed;
            d.summary = "The server is not running, but " + plural(live.size(), "process", "processes") +
                        " of its previous run " + (live.size() == 1 ? "is" : "are") + " still alive.";
            d.remedy = "Run \"zel-stop --kill\" to terminate them.";
        }
        return;
    }
    if (!d.host_matches) {
        d.state = instance_state::foreign_host;
        d.summary = "This instance appears to have been started on a different host machine.";
        d.remedy = "Run \"zel-stop --purge\" to delete files from the previous run.";
        return;
    }

    ping(d, deadline);
    if (d.answered && d.ping_error.empty() && own_master) {
        d.state = instance_state::running;
        d.summary = "The server is running" + pid_text + ": " + d.answer_text;
        ask_http(d, deadline);
        if (d.http_other) {
            d.state = instance_state::impostor;
            d.summary = "The server" + pid_text + " runs, but the server on " + *d.http_address +
                        " serves another instance: " + *d.http_serves;
            d.remedy = "Stop the other instance, or give this one another HTTP address.";
        }
        return;
    }
    if (own_master) {
        d.state = instance_state::wedged;
        const std::string why = d.ping_error.empty() ? "it does not answer" : d.ping_error;
        d.summary = "The server" + pid_text + " runs but does not answer properly: " + why + ".";
        d.remedy = kill_hint;
        return;
    }
    if (d.connected) {
        ask_http(d, deadline);
        d.state = instance_state::impostor;
        std::string whose;
        if (master && master->alive && !master->belongs) whose = " (" + master->reason + ")";
        d.summary = "Another program answers on the recorded control endpoint " + *d.control_endpoint + whose + ".";
        d.remedy = "Run \"zel-which\" to determine which instance is running.\n"
                   "Run \"zel-stop --purge\" to delete files from the previous run.";
        return;
    }
    ask_http(d, deadline);
    d.state = instance_state::crashed;
    d.summary = "The server is not running, but files from its previous run are left behind.";
    if (!live.empty()) {
        d.summary = "The server is not running, but files and " + plural(live.size(), "process", "processes") +
                    " from its previous run are left behind.";
    }
    d.remedy = "Run \"zel-stop --kill\" to terminate any processes it left and delete the files,\n"
               "or \"zel-stop --purge\" to delete the files only.";
}

}  // namespace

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
            const int fd = ::open(version_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            const bool denied = (fd < 0 && errno == EACCES) ||
                                (::access(root.native().c_str(), X_OK) != 0 && errno == EACCES);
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
            // Root acts as the owner, so the owner must be able to read it.
            d.remedy = denied ? "Run the tool as the owner of the instance or as root (who acts as the owner), "
                                "and check that the owner may read the folder and its .zel_version."
                              : "Check the path; \"zel-create\" makes a new instance.";
            return d;
        }
    }

    load_places(d);
    d.pending_operation = pending_operation(root / u".zel_pending");
    d.lock_holder = write_lock_holder(root / u".zel_lock");
    if (!d.lock_holder) d.pending_operation = boost::none;

    // Records from another machine name processes of that machine.
    if (d.control_endpoint || d.master_pid) {
        std::string recorded;
        bool whole = false;
        if (detail::read_regular_file_start(root / u".zel_last_started", 1024 * 1024, recorded, whole) && whole) {
            try {
                d.host_matches = host_signature_matches(util::sysdep::host_signature(), recorded);
            } catch (const std::exception&) {
            }
        }
    }
    examine_processes(d);
    list_run_files(d);
    decide(d, deadline);
    return d;
}

bool may_signal(const process_evidence& e, bool force) {
    if (!e.alive) return false;
    if (e.belongs) return true;
    return force && e.elsewhere && !e.reused;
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

std::vector<signal_outcome> terminate(const diagnosis& d, bool force, bool dry_run) {
    std::vector<signal_outcome> out;
    // The master first, so that it cannot start new workers meanwhile.
    std::vector<const process_evidence*> order;
    for (const auto& p : d.processes)
        if (p.role == "master") order.push_back(&p);
    for (const auto& p : d.processes)
        if (p.role != "master") order.push_back(&p);
    std::set<long> done;
    for (const process_evidence* p : order) {
        signal_outcome o;
        o.process = *p;
        if (!p->alive) {
            o.reason = "no process has this ID";
        } else if (!done.insert(p->pid).second) {
            o.reason = "named by another file already";
        } else if (!may_signal(*p, force)) {
            o.reason = p->reason;
        } else {
            // The table may have changed since the diagnosis: the process is
            // pinned and looked at once more right before it is signalled.
            // Until it is looked at again it counts as gone: a process that
            // ended meanwhile cannot be pinned, and is not looked at.
            process_evidence now = *p;
            now.alive = false;
            const auto still_it = [&]() {
                now = detail::examine_process(p->pid, p->record, p->role, p->expected_name, d.root, d.host_matches);
                return may_signal(now, force);
            };
            if (dry_run) {
                o.signalled = still_it();
            } else {
                try {
                    o.signalled = util::process::kill_checked(p->pid, still_it);
                } catch (const std::exception& e) {
                    o.reason = e.what();
                }
            }
            o.process = now;
            if (!o.signalled && o.reason.empty()) o.reason = now.alive ? now.reason : "no process has this ID";
        }
        out.push_back(o);
    }
    return out;
}

std::vector<run_file> purge_files(const diagnosis& d, bool dry_run) {
    std::vector<run_file> removed;
    for (const auto& f : d.files) {
        if (!dry_run && ::unlink(f.path.native().c_str()) != 0 && errno != ENOENT) {
            const int err = errno;
            if (err == EISDIR || err == EPERM) {
                util::filesystem::force_remove_all(f.path);
            } else {
                throw std::system_error(err, std::generic_category(), "cannot delete " + f.path.utf8());
            }
        }
        removed.push_back(f);
    }
    return removed;
}

std::vector<long> wait_for_exit(const std::vector<long>& pids, const steady_clock::time_point& deadline) {
    std::vector<long> left;
    for (long pid : pids)
        if (!util::process::wait_for_exit(pid, deadline)) left.push_back(pid);
    return left;
}

}  // namespace instance
}  // namespace tav
