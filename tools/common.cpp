#include "common.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include <boost/exception/errinfo_file_name.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/system/system_error.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <tav/i18n/convert.hpp>
#include <tav/instance/diagnosis.hpp>
#include <tav/instance/exceptions.hpp>
#include <tav/instance/instance_files.hpp>
#include <tav/instance/instance_mutex.hpp>
#include <tav/instance/main_config.hpp>
#include <tav/instance/owner.hpp>
#include <tav/instance/run_layout.hpp>
#include <tav/instance/version.hpp>

#ifndef QOZEL_SERVER_FROM_TOOLS
#error "QOZEL_SERVER_FROM_TOOLS must be set by the build"
#endif

namespace zel {

namespace fs = std::filesystem;

namespace {

// Where out_line and err_line write; set once the options are parsed.
struct output_state {
    // Both switches are first guessed by the raw scan in parse and then overwritten with the
    // parsed values, so a line written in between follows the guess.
    bool quiet = false;
    bool json = false;
    std::string message;  // the standard error lines, for the JSON object
};

// The state is built on first use. After a fork the child has its own copy, so what it collects
// here does not reach the parent.
output_state& output() {
    static output_state state;
    return state;
}

// The first error of a write to standard output, 0 while there is none.
int& standard_output_error() {
    static int error = 0;
    return error;
}

// Notes the error of the write just made to standard output, if it failed.
// Each write that may fail is made with errno cleared first; -1 stands for
// a failure whose reason is not known.
void note_standard_output() {
    // A failed std::cout stays failed, so later calls find it failed again with errno at 0. The
    // test for 0 keeps the first reason: after ENOSPC has been stored, a later -1 does not replace
    // it.
    if (!std::cout && standard_output_error() == 0) standard_output_error() = errno != 0 ? errno : -1;
}

// The audit record of this run: the event its lines share, filled in as
// the run goes on, and the last lines the tool wrote, for the end line.
struct audit_state {
    bool begun = false;
    bool warned = false;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    tav::instance::audit_event event;
    std::string messages;
    std::size_t sockets = 0;  // socket files deleted since the last line, told on the next
};

audit_state& audit() {
    static audit_state state;
    return state;
}

// Keeps the last lines the tool wrote, a bounded tail.
void note_message(const std::string& text) {
    std::string& m = audit().messages;
    m += text + "\n";
    const std::size_t keep = 1024;
    // The limit counts bytes, not lines, and cuts from the front. With 1000 bytes held, a text of
    // 99 bytes and its newline make 1100, so the first 76 are dropped.
    if (m.size() > keep) m.erase(0, m.size() - keep);
}

// Writes one line of the audit record, and the same event to the system
// log. A line that cannot be written is said once and changes nothing else.
void audit_write(const std::string& phase, const std::string& note) {
    audit_state& a = audit();
    if (!a.begun) return;
    if (a.sockets != 0) {
        // The socket files deleted one after another share one line.
        const std::size_t n = a.sockets;
        a.sockets = 0;
        audit_write("step", "deleted " + std::to_string(n) + (n == 1 ? " socket file" : " socket files"));
    }
    tav::instance::audit_event e = a.event;
    e.phase = phase;
    e.note = note;
    e.duration_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a.started).count();
    e.time = tav::instance::audit_time_now();
    try {
        tav::instance::append_audit(tav::util::upath(e.root), e);
    } catch (const std::exception& ex) {
        if (!a.warned) {
            a.warned = true;
            err_line(e.tool + ": warning: the audit line could not be written: " + ex.what());
        }
    }
    try {
        tav::instance::log_audit_event(e);
    } catch (const std::exception&) {
        // The system log is a copy; the record in the instance is the one.
    }
}

// A settings path as an absolute path: relative ones lie in the root.
std::string in_root(const std::string& root, const std::string& path) {
    // The path is tidied as text, without looking at the disk, so it need not exist and symbolic
    // links are not followed. With root /srv/a, "../run" becomes /srv/run and an empty path
    // becomes "/srv/a/".
    if (!path.empty() && path.front() == '/') return fs::path(path).lexically_normal().string();
    return (fs::path(root) / path).lexically_normal().string();
}

// Relative paths are taken from the current folder here, whereas in_root takes them from the
// instance root.
std::string absolute(const std::string& path) { return absolute_path(path); }

// Whether `arg` asks for -q: --quiet, or a cluster of the common short
// options that holds q. Used to keep a usage error quiet when the parser
// fails before it has seen the switch.
bool asks_quiet(const std::string& arg) {
    if (arg == "--quiet") return true;
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return false;
    // "-vq" counts, since its letters all come from h, v and q and one is q. "-xq" does not,
    // because of the x, and "-v" does not, because q is absent.
    return arg.find_first_not_of("hvq", 1) == std::string::npos && arg.find('q') != std::string::npos;
}

// Whether ARG asks for the help: --help, or a group of short switches
// that holds h.
bool asks_help(const std::string& arg) {
    if (arg == "--help") return true;
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return false;
    return arg.find_first_not_of("hvq", 1) == std::string::npos && arg.find('h') != std::string::npos;
}

// The first argument that is no option nor an option's value: the root the
// command line names, for the JSON envelope of a usage error that stops the
// parser before it has read the root. Empty when there is none.
std::string given_root(int argc, char** argv, const po::options_description& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") return i + 1 < argc ? argv[i + 1] : "";
        if (arg.size() < 2 || arg[0] != '-') return arg;
        if (arg[1] != '-' || arg.find('=') != std::string::npos) continue;
        // A long option that takes a value takes the next argument too.
        const auto* option = options.find_nothrow(arg.substr(2), false);
        if (option && option->semantic()->min_tokens() > 0) ++i;
    }
    return "";
}

}  // namespace

tool::tool(std::string name, std::string usage, std::string summary, const std::string& verbose,
           int error_exit)
    : name_(std::move(name)),
      usage_(std::move(usage)),
      summary_(std::move(summary)),
      error_exit_(error_exit),
      options_("Options"),
      started_(std::chrono::steady_clock::now()) {
    // A server that goes away while a command is being written must not
    // end the tool; the write reports the error instead.
    ::signal(SIGPIPE, SIG_IGN);
    options_.add_options()("help,h", "show this help and exit")(
        "version", "show the version of the tool and the library and exit")(
        "verbose,v", po::bool_switch(&verbose_), verbose.c_str())(
        "quiet,q", po::bool_switch(&quiet_), "write nothing; only the exit code tells the outcome");
    hidden_.add_options()("root", po::value<std::string>(&root_), "instance root");
    positional_.add("root", 1);
}

void tool::answer_with_status_codes() {
    status_tool_ = true;
    error_exit_ = status_code::unknown;
}

const exit_code_side* tool::exit_side(int code) const {
    const exit_code_row* row = exit_code_row_of(code);
    return row ? (status_tool_ ? &row->status : &row->action) : nullptr;
}

// Call this before parse: the raw scan there looks at json_offered_, and the option must be in
// options_ before the groups are joined for the parser.
void tool::enable_json() {
    json_offered_ = true;
    options_.add_options()("json", po::bool_switch(&json_),
                           "write one JSON object to standard output instead of text");
}

boost::optional<int> tool::parse(int argc, char** argv) {
    arguments_.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    // A usage error is reported in the form the command line asked for,
    // even when the parser cannot get as far as -q or --json.
    for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
        if (asks_quiet(argv[i])) output().quiet = true;
        if (json_offered_ && std::string(argv[i]) == "--json") output().json = json_ = true;
    }
    po::options_description all;
    all.add(options_).add(hidden_);
    // --help and --version answer whatever else the command line holds (an
    // unknown option, a missing root, a value out of range): the first of
    // them given is printed, before anything is parsed.
    for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
        if (asks_help(argv[i])) {
            std::cout << "Usage: " << name_ << " " << usage_ << "\n" << summary_ << "\n\n"
                      << options_ << "\n";
            if (!epilogue_.empty()) std::cout << epilogue_ << "\n";
            std::cout << exit_code_help();
            return checked_standard_output(name_, 0, output_failure_exit());
        }
        if (std::string(argv[i]) == "--version") {
            std::cout << name_ << " " << tav::instance::version() << " (libqozel_instance "
                      << libqozel_instance_version << ", built " << libqozel_instance_build_date
                      << ")\n";
            return checked_standard_output(name_, 0, output_failure_exit());
        }
    }
    try {
        po::store(po::command_line_parser(argc, argv).options(all).positional(positional_).run(),
                  vars_);
        po::notify(vars_);
    } catch (const po::error& e) {
        // The envelope names the root the command line gives, though the
        // parser stopped before it.
        if (root_.empty()) root_ = given_root(argc, argv, all);
        return usage_error(e.what());
    }
    output().quiet = quiet_;
    output().json = json_;
    if (quiet_ && (verbose_ || json_)) {
        return usage_error(std::string("-q excludes ") + (verbose_ ? "-v" : "--json"));
    }
    if (root_.empty()) return usage_error("the instance root is missing");
    return boost::none;
}

int tool::usage_error(const std::string& message) {
    // The message may quote the command line (an option's value, a root).
    err_line(terminal_lines(name_ + ": " + message) + "\nTry '" + name_ + " --help'.");
    if (json_) write_json(error_exit_);
    return error_exit_;
}

tav::util::upath tool::root() const {
    const opened_root* o = find_root(root_);
    return o ? o->folder->path() : tav::util::upath(root_);
}

std::string tool::absolute_root() const { return resolved_root(root_); }

std::string tool::resolved_root(const std::string& root_text) const {
    const opened_root* o = find_root(root_text);
    return o ? o->folder->path().native() : absolute(root_text);
}

// The stream is made on the first request and belongs to the tool. The pointer is handed to the
// Controller, so the tool must outlive the instances it opens.
tav::util::uostream* tool::progress() {
    if (!verbose_) return nullptr;
    if (!progress_) progress_ = std::make_unique<tav::util::utf8_fd_ostream>(2);
    return progress_.get();
}

double tool::elapsed_ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
}

void tool::step(const std::string& text) const {
    if (!verbose_) return;
    char time[32];
    std::snprintf(time, sizeof time, " [%.1f ms] ", elapsed_ms());
    // Written straight to standard error rather than through err_line, so progress lines stay out
    // of the JSON message and the audit tail.
    std::cerr << name_ << time << text << std::endl;
}

// When an exception unwinds a tool's body the controller is destroyed before run asks
// failure_message for the text. The endpoint is copied out here so that the message can still name
// it.
void instance_deleter::operator()(tav::instance::Controller* c) const {
    if (owner && c) owner->note_endpoint(*c);
    delete c;
}

void tool::check_instance() const {
    const std::string abs = absolute_root();
    tav::util::VersionNumber version;
    std::ostringstream why;
    step("reading the format version from " + terminal_text(abs) + "/.zel_version");
    if (const auto ec = tav::instance::read_instance_version(root(), version, why)) {
        // A folder without the version file is no instance; other faults of
        // the file are told as the library tells them (file and reason).
        struct stat st;
        const std::string version_file = (root() / u".zel_version").native();
        if (::stat(root_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            if (verbose_) err_line(boost::system::system_error(ec, why.str()).what());
            throw std::runtime_error(root_ + " is not a folder");
        }
        if (::lstat(version_file.c_str(), &st) != 0 && errno == ENOENT) {
            if (::stat(root_.c_str(), &st) != 0) {
                throw std::runtime_error(root_ + " does not exist (" + std::strerror(errno) + ")");
            }
            if (!S_ISDIR(st.st_mode)) throw std::runtime_error(root_ + " is not a folder");
            if (verbose_) err_line(boost::system::system_error(ec, why.str()).what());
            throw std::runtime_error(root_ + " is not an instance folder (it has no .zel_version)");
        }
        throw boost::system::system_error(ec, why.str());
    }
    step("format version " + version.str());
}

instance_ptr tool::open_instance(boost::asio::io_service& io, use purpose) {
    check_instance();
    const std::string abs = absolute_root();
    step("reading " + terminal_text(abs) + "/uuid and the main configuration " +
         terminal_text(absolute(tav::instance::main_config_path(root()).native())) + " (lock file " +
         terminal_text(abs) + "/.zel_lock)");
    instance_ptr c(new tav::instance::Controller(io, root(), progress(),
                                                  purpose == use::read ? tav::instance::lock_access::reading
                                                                       : tav::instance::lock_access::read_write),
                   instance_deleter{this});
    std::ostringstream uuid;
    uuid << c->instance_uuid();
    step("instance read: uuid " + uuid.str());
    return c;
}

// Picks the most telling text at hand: a configuration error with its place in the file, then an
// error to which Boost.Exception attached a file name, given as "file: text", and otherwise the
// plain text.
std::string failure_text(const std::exception& e) {
    if (const auto* config = dynamic_cast<const tav::instance::main_config_error*>(&e)) {
        // The file as an absolute path, as zel-status and zel-stop name it.
        const tav::instance::main_config_error shown(config->what(),
                                                     tav::util::upath(absolute(config->file().native())),
                                                     config->reason(), config->line(), config->column());
        return shown.located();
    }
    if (const std::string* file = boost::get_error_info<boost::errinfo_file_name>(e)) {
        return *file + ": " + e.what();
    }
    return e.what();
}

std::shared_ptr<tav::instance::instance_mutex::shared_lock> tool::lock_shared(
    tav::instance::Controller& c) {
    step("taking the shared lock on " + terminal_text(absolute_root()) + "/.zel_lock");
    auto lock = c.acquire_exclusive_shared_lock();
    step("shared lock taken");
    records_read(c);
    return lock;
}

// The records are read again once the lock is held, because whoever held it during the wait may
// have changed what c had read earlier.
std::shared_ptr<tav::instance::exclusive_lock> tool::lock_exclusive(
    tav::instance::Controller& c, const std::string& operation,
    const std::chrono::steady_clock::time_point& deadline) {
    auto lock = take_exclusive(
        [&](const boost::posix_time::time_duration& wait) { return c.acquire_exclusive_scoped_lock(operation, wait); },
        operation, deadline);
    records_read(c);
    return lock;
}

std::shared_ptr<tav::instance::exclusive_lock> tool::take_exclusive(
    const std::function<std::shared_ptr<tav::instance::exclusive_lock>(const boost::posix_time::time_duration&)>&
        acquire,
    const std::string& operation, const std::chrono::steady_clock::time_point& deadline) {
    step("taking the exclusive lock on " + terminal_text(absolute_root()) + "/.zel_lock for " + operation);
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        try {
            // Each request waits a second at most, so that who is in the
            // way is looked at again.
            auto lock = acquire(time_left(deadline, std::chrono::seconds(1)));
            step("exclusive lock taken");
            std::string word = operation;
            for (auto& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            audit_begin(word);
            return lock;
        } catch (const tav::instance::ping_pending_operation_error&) {
            const auto now = std::chrono::steady_clock::now();
            bool writer = false;
            for (const auto& h : tav::instance::lock_holders(root())) writer = writer || h.writes;
            if (now >= deadline || (writer && now - started >= library_wait)) throw;
        }
    }
}

void tool::records_read(tav::instance::Controller& c) {
    const std::string endpoint_file = absolute(c.settings().control_endpoint_path().native());
    const std::string pid_file = absolute(c.settings().master_pid_path().native());
    // The records' names come from the configuration: rendered for the terminal.
    step("reading the server's records " + terminal_text(endpoint_file) + " and " + terminal_text(pid_file));
    c.read_pid_endpoint_files();
    note_endpoint(c);
    step(std::string("recorded control endpoint: ") +
         (c.control_endpoint ? control_endpoint_ : "none") +
         "; recorded master pid: " + (c.master_pid ? std::to_string(*c.master_pid) : "none"));
}

void tool::note_endpoint(const tav::instance::Controller& c) {
    control_endpoint_file_ = absolute(c.settings().control_endpoint_path().native());
    // Without a recorded endpoint the earlier text is kept, so a later failure can still name the
    // endpoint that was last seen.
    if (c.control_endpoint) {
        std::ostringstream text;
        text << *c.control_endpoint;
        control_endpoint_ = text.str();
    }
}

// Returns the library's answer unchanged; the rest serves the progress lines and the failure text.
// The reply comes from another process, so its printed form goes through terminal_text while the
// caller gets it raw.
boost::tuple<bool, boost::optional<std::string>> tool::ping(tav::instance::Controller& c,
                                                            const boost::posix_time::time_duration& timeout) {
    const double begun = elapsed_ms();
    step(c.control_endpoint ? "pinging the server at " + control_endpoint_
                            : std::string("pinging the server (no control endpoint is recorded)"));
    boost::tuple<bool, boost::optional<std::string>> answer;
    try {
        answer = c.ping_within(timeout);
    } catch (...) {
        // The ping read the records anew: a failed reply is reported with
        // the endpoint it was awaited on.
        note_endpoint(c);
        throw;
    }
    char took[32];
    std::snprintf(took, sizeof took, "%.1f ms", elapsed_ms() - begun);
    step(boost::get<0>(answer) ? "the server answered in " + std::string(took) + ": " +
                                     terminal_text(boost::get<1>(answer).value_or(""))
                               : "no server is running (" + std::string(took) + ")");
    return answer;
}

std::string tool::failure_message(const std::exception& e) const {
    if (const auto* busy = dynamic_cast<const tav::instance::ping_pending_operation_error*>(&e)) {
        // Who holds the lock, read or write, and who waits, whether or not
        // the holder has written its operation word yet.
        const std::string holders = root_.empty() ? std::string()
                                                  : tav::instance::lock_holders_text(
                                                        tav::instance::lock_holders(root()), busy->pending_operation);
        return std::string(e.what()) + (holders.empty() ? std::string() : "\nHeld by: " + holders + ".");
    }
    const auto* reply = dynamic_cast<const tav::instance::reply_read_error*>(&e);
    if (!reply) return failure_text(e);
    // The library's text names no endpoint and no remedy: say where the
    // reply was awaited and what to run.
    const std::string* reason = boost::get_error_info<tav::instance::root_error_message>(*reply);
    std::string where = control_endpoint_.empty()
                            ? std::string("the server's control socket")
                            : "the server's control socket at " + control_endpoint_ + " (recorded in " +
                                  terminal_text(control_endpoint_file_) + ")";
    return std::string(e.what()) + "\nThe connection to " + where + " ended before the server answered" +
           (reason ? ": " + *reason : std::string()) +
           ".\nRun \"zel-stop --kill\" to forcibly terminate the server.";
}

tool::opened_root* tool::open_root(const std::string& root_text) {
    const auto known = opened_.find(root_text);
    if (known != opened_.end()) return &known->second;
    opened_root o;
    try {
        o.folder = std::make_shared<tav::instance::instance_root>(tav::util::upath(root_text));
    } catch (const std::system_error&) {
        return nullptr;
    }
    try {
        o.identity = tav::instance::owner_of(*o.folder);
    } catch (const std::exception& e) {
        o.error = failure_message(e);
    }
    return &opened_.emplace(root_text, std::move(o)).first->second;
}

const tool::opened_root* tool::find_root(const std::string& root_text) const {
    const auto known = opened_.find(root_text);
    return known == opened_.end() ? nullptr : &known->second;
}

std::string tool::path_refusal(const std::string& root_text) const {
    const opened_root* o = find_root(root_text);
    if (!decided_by_root_ || !o) return std::string();
    const std::string why = o->folder->path_refusal(::geteuid());
    return why.empty() ? why
                       : "refusing to act on " + o->folder->path().native() + " as root decided: " + why +
                             ". Act on an instance whose path only root and its owner may change.";
}

namespace {

// "user NAME (uid U, gid G)", or "uid U (gid G)" without a name.
std::string identity_text(const tav::instance::owner_identity& id) {
    const std::string uid = "uid " + std::to_string(id.uid), gid = "gid " + std::to_string(id.gid);
    return id.user.empty() ? uid + " (" + gid + ")" : "user " + id.user + " (" + uid + ", " + gid + ")";
}

}  // namespace

void tool::take_identity(const std::string& root_text) {
    tav::instance::owner_identity id;
    if (opened_root* o = open_root(root_text)) {
        if (!o->identity) throw std::runtime_error(o->error);
        // The decision made from the descriptor; the path is checked to
        // lead there still, with the identity taken.
        id = tav::instance::act_as(*o->identity, *o->folder);
    } else {
        // No folder there yet (or none that opens): the caller's own
        // identity, and the tool reports the root.
        id = tav::instance::act_as_owner(tav::util::upath(root_text));
    }
    acting_ = id;
    if (!id.changed) return;
    step("acting as " + terminal_text(identity_text(id)) + ", the owner of " + terminal_text(absolute_root()));
}

void tool::take_identities() {
    if (keep_identity_) {
        for (const auto& r : roots_) open_root(r);
        identity_per_root_ = true;
        return;
    }
    if (roots_.size() <= 1) {
        take_identity(root_);
        return;
    }
    // Every root is opened, and its identity decided, once and first.
    for (const auto& r : roots_) open_root(r);
    // One identity serves every root only when each asks for the same.
    tav::instance::owner_identity own;
    own.uid = ::geteuid();
    own.gid = ::getegid();
    boost::optional<tav::instance::owner_identity> first;
    for (const auto& r : roots_) {
        const opened_root* o = open_root(r);
        if (o && !o->identity) {
            // The root whose identity cannot be told is reported by for_root.
            identity_per_root_ = true;
            return;
        }
        const tav::instance::owner_identity id = o ? *o->identity : own;
        if (!first) first = id;
        if (id.changed != first->changed || id.uid != first->uid || id.gid != first->gid) {
            identity_per_root_ = true;
            return;
        }
    }
    take_identity(roots_.front());
}

int tool::for_root(const std::string& root, std::string& handed_back,
                   const std::function<int(std::string&)>& work) {
    handed_back.clear();
    child_late_ = false;
    const auto refuse = [&](const std::string& message) {
        err_line(terminal_lines(message));
        if (json_) write_envelope(root, failure_exit_, values_);
        return failure_exit_;
    };
    const opened_root* o = find_root(root);
    if (!identity_per_root_ || !o || !o->identity || !o->identity->changed) {
        if (o && !o->identity && identity_per_root_) return refuse(o->error);
        // Worked on here, with this process's identity: the path must
        // still lead to the folder decided on.
        if (root != roots_.front() || identity_per_root_) {
            const std::string why = path_refusal(root);
            if (!why.empty()) return refuse(why);
        }
        return work(handed_back);
    }
    return in_child_as_owner(root, *o, handed_back, work);
}

int tool::in_child_as_owner(const std::string& root, const opened_root& opened, std::string& handed_back,
                            const std::function<int(std::string&)>& work) {
    // What is buffered now would otherwise be written twice.
    std::cout.flush();
    std::cerr.flush();
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(channel[0]);
        ::close(channel[1]);
        throw std::system_error(err, std::generic_category(), "fork");
    }
    if (pid == 0) {
        ::close(channel[0]);
        int code = failure_exit_;
        envelope_written_ = false;
        try {
            // The decision this process made, on the folder it opened: the
            // child takes it as it is and decides nothing again.
            const auto id = tav::instance::act_as(*opened.identity, *opened.folder);
            acting_ = id;
            step("acting as " + terminal_text(identity_text(id)) + ", the owner of " +
                 terminal_text(opened.folder->path().native()));
            code = work(handed_back);
        } catch (const std::exception& e) {
            err_line(terminal_lines(failure_message(e)));
        } catch (...) {
            err_line(name_ + ": unknown error");
        }
        if (json_ && !envelope_written_) write_envelope(root, code, values_);
        for (std::size_t done = 0; done < handed_back.size();) {
            const ssize_t n = ::write(channel[1], handed_back.data() + done, handed_back.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        code = checked_standard_output(name_, code, failure_exit_);
        std::cerr.flush();
        ::_exit(code);
    }
    ::close(channel[1]);
    // The child runs with the owner's real user ID, so the owner may stop
    // it: its answer is awaited until the limit (and a grace) at most.
    const auto grace = std::chrono::seconds(2);
    const bool bounded = static_cast<bool>(child_limit_);
    const auto until = std::chrono::steady_clock::now() + (bounded ? *child_limit_ + grace : grace);
    bool late = false;
    char buf[512];
    for (;;) {
        if (bounded) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            struct pollfd p = {channel[0], POLLIN, 0};
            const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count()) + 1) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                late = true;
                break;
            }
        }
        const ssize_t n = ::read(channel[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        handed_back.append(buf, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    if (late) {
        // Not reaped yet, so the PID is still this child's.
        ::kill(pid, SIGKILL);
        handed_back.clear();
    } else if (bounded) {
        // The pipe closed; the exit itself is awaited within the limit too.
        for (;;) {
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR)) break;
            if (std::chrono::steady_clock::now() >= until) {
                late = true;
                ::kill(pid, SIGKILL);
                handed_back.clear();
                break;
            }
            ::usleep(5000);
        }
    }
    if (!bounded || late) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    child_late_ = late;
    if (late) {
        const double limit = std::chrono::duration<double>(*child_limit_ + grace).count();
        char limit_text[32];
        std::snprintf(limit_text, sizeof limit_text, "%g", limit);
        err_line(name_ + ": " + terminal_text(root) + ": unknown: the work on it as its owner (pid " + std::to_string(pid) +
                 ") did not end within " + limit_text + " s (the timeout and a grace of " +
                 std::to_string(grace.count()) + " s); it was killed");
        if (json_) write_envelope(root, failure_exit_, values_);
        return failure_exit_;
    }
    // The child wrote the root's JSON object.
    if (json_) envelope_written_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    err_line(name_ + ": the work on " + root + " as its owner ended by signal " +
             std::to_string(WTERMSIG(status)));
    return failure_exit_;
}

int tool::run(int failure_exit, const std::function<int()>& body) {
    int code = failure_exit;
    bool threw = true;
    failure_exit_ = failure_exit;
    {
        // Who started the tool, before it takes the owner's identity.
        tav::instance::audit_event& e = audit().event;
        e.caller = tav::instance::current_caller();
        e.tool = name_;
        e.arguments = arguments_;
        e.tool_pid = static_cast<long>(::getpid());
        char host[256] = {0};
        if (::gethostname(host, sizeof host - 1) == 0) e.host = host;
        const auto epoch_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        e.run = e.host + ":" + std::to_string(e.tool_pid) + ":" + std::to_string(epoch_ms);
        audit().started = started_;
    }
    try {
        decided_by_root_ = ::geteuid() == 0;
        acting_.uid = ::geteuid();
        acting_.gid = ::getegid();
        take_identities();
        code = body();
        threw = false;
    } catch (const std::exception& e) {
        // The libraries' texts quote what files and peers hold.
        err_line(terminal_lines(failure_message(e)));
    } catch (...) {
        err_line(name_ + ": unknown error");
    }
    const exit_code_side* side = exit_side(code);
    const char* outcome = side ? side->outcome : nullptr;
    char took[32];
    std::snprintf(took, sizeof took, "%.1f ms", elapsed_ms());
    step("finished in " + std::string(took) + ": exit " + std::to_string(code) +
         (outcome ? std::string(" (") + outcome + ")" : std::string()));
    if (audit().begun) {
        audit().event.exit_code = code;
        audit().event.outcome = outcome ? outcome : "";
        std::string said = audit().messages;
        if (!said.empty() && said.back() == '\n') said.pop_back();
        audit_write("end", said);
    }
    // A tool that wrote an object per root has reported; an error that
    // ended it early is one more object.
    if (json_ && (!envelope_written_ || threw)) write_json(code);
    return checked_standard_output(name_, code, failure_exit_);
}

// An action named here before the record begins takes precedence over the operation word that
// take_exclusive passes to audit_begin.
void tool::audit_as(std::string action) { audit().event.action = std::move(action); }

void tool::audit_begin(const std::string& action) {
    audit_state& a = audit();
    if (a.begun) return;
    if (a.event.action.empty()) a.event.action = action;
    a.event.root = absolute_root();
    // The identity it acts with: the owner's, when root took it.
    a.event.acting_as = tav::instance::current_caller().effective;
    a.begun = true;
    step("writing the audit record " + terminal_text(a.event.root) + "/" + tav::instance::audit_record_name);
    audit_write("begun", "");
}

// The pid stays in the shared event, so the lines after this one carry it too. Before audit_begin
// the pid is noted but no line is written.
void audit_launched(long pid, const std::string& program) {
    audit().event.launched = pid;
    audit_write("step", "launched " + program + " (pid " + std::to_string(pid) + ")");
}

void audit_signalled(const tav::instance::audit_signal& s) {
    audit().event.signals.push_back(s);
    audit_write("step", s.signal + " to the " + s.role + " (pid " + std::to_string(s.pid) + ")");
}

// Turns a recovery plan into audit signals: a process that is to be signalled is noted as
// "planned", and one that is to be spared carries the reason. With three files to delete the note
// ends in "then delete 3 files".
void audit_planned(const tav::instance::recovery_plan& plan, const std::string& note) {
    std::vector<tav::instance::audit_signal> planned;
    for (const auto& p : plan.processes) {
        tav::instance::audit_signal s;
        s.pid = p.process.pid;
        s.role = p.process.role;
        s.signal = "SIGKILL";
        s.verdict = tav::instance::verdict_name(p.process.verdict);
        s.note = p.signal ? "planned" : p.reason;
        planned.push_back(std::move(s));
    }
    audit().event.signals = planned;
    audit_write("step", note + (plan.keep_files ? "; the files of the run are kept"
                                                : "; then delete " + std::to_string(plan.files.size()) + " files"));
}

tav::instance::recovery_observer audit_observer() {
    return [](const tav::instance::recovery_step& step) {
        using kind = tav::instance::recovery_step::kind;
        tav::instance::audit_event& e = audit().event;
        const std::string who = "the " + step.role + " (pid " + std::to_string(step.pid) + ")";
        if (step.what == kind::deleted) {
            e.deleted.push_back(step.file.path.utf8());
            if (step.file.what == "socket file") {
                ++audit().sockets;
            } else {
                audit_write("step", "deleted " + step.file.path.utf8() + " (" + step.file.what + ")");
            }
            return;
        }
        if (step.what == kind::kept) {
            audit_write("step", "kept " + step.file.path.utf8() + " (" + step.file.what + "): " + step.note);
            return;
        }
        tav::instance::audit_signal s;
        s.pid = step.pid;
        s.role = step.role;
        s.signal = step.what == kind::stop_sent ? "stop command" : "SIGKILL";
        s.verdict = step.verdict;
        s.sent = step.what != kind::not_signalled;
        s.note = step.what == kind::stop_sent ? "to " + step.note : step.what == kind::not_signalled ? step.note : "";
        // The planned entry of this process gives way to what became of it.
        const auto planned = std::find_if(e.signals.begin(), e.signals.end(), [&](const tav::instance::audit_signal& p) {
            return p.pid == s.pid && p.signal == s.signal && !p.sent && p.note == "planned";
        });
        if (planned != e.signals.end()) {
            *planned = s;
        } else {
            e.signals.push_back(s);
        }
        audit_write("step", step.what == kind::stop_sent    ? "stop command sent to " + who + " on " + step.note
                            : step.what == kind::signalled ? "SIGKILL sent to " + who
                                                           : "not signalled: " + who + ": " + step.note);
    };
}

void audit_recovery(const tav::instance::recovery_outcome& done) {
    if (done.files_kept) audit_write("step", "files of the run kept: " + done.kept_reason);
}

// Asks for one event, the latest. Failures come back as part of the text rather than as an
// exception, so the caller can go on with the rest of its report. Stored text goes through
// terminal_text, since the record is a file whose content is shown on a terminal.
std::string last_action_text(const std::string& root) {
    const std::string record = absolute(root) + "/" + tav::instance::audit_record_name;
    try {
        const auto events = tav::instance::read_audit(tav::util::upath(absolute(root)), 1);
        if (events.empty()) return "Last action: none recorded in " + record;
        const auto& e = events.back();
        std::string text = "Last action: " + terminal_text(tav::instance::audit_text(e));
        if (e.phase != "end") {
            text += " [the run has no end line: the tool ended before it finished, after what this line lists]";
        }
        return text;
    } catch (const std::exception& e) {
        return "Last action: cannot be read (" + terminal_text(e.what()) + ")";
    }
}

json::value audit_json(const tav::instance::audit_event& e) {
    const auto user = [](const tav::instance::audit_user& u) {
        json::value v = json::value::object();
        v.set("uid", u.uid).set("user", u.user.empty() ? json::value() : json::value(u.user));
        return v;
    };
    json::value args = json::value::array();
    for (const auto& a : e.arguments) args.push(a);
    json::value caller = json::value::object();
    caller.set("real", user(e.caller.real))
        .set("effective", user(e.caller.effective))
        .set("login_uid", e.caller.login_uid ? json::value(*e.caller.login_uid) : json::value())
        .set("sudo_user", e.caller.sudo_user ? json::value(*e.caller.sudo_user) : json::value())
        .set("sudo_uid", e.caller.sudo_uid ? json::value(*e.caller.sudo_uid) : json::value());
    json::value signals = json::value::array();
    for (const auto& s : e.signals) {
        json::value v = json::value::object();
        v.set("pid", s.pid).set("role", s.role).set("signal", s.signal).set("verdict", s.verdict).set("sent", s.sent)
            .set("note", s.note);
        signals.push(v);
    }
    json::value deleted = json::value::array();
    for (const auto& f : e.deleted) deleted.push(f);
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", e.duration_ms);
    json::value v = json::value::object();
    v.set("time", e.time)
        .set("run", e.run)
        .set("phase", e.phase)
        .set("tool", e.tool)
        .set("action", e.action)
        .set("root", e.root)
        .set("arguments", args)
        .set("caller", caller)
        .set("acting_as", user(e.acting_as))
        .set("host", e.host)
        .set("tool_pid", e.tool_pid)
        .set("outcome", e.outcome.empty() ? json::value() : json::value(e.outcome))
        .set("exit_code", e.exit_code ? json::value(*e.exit_code) : json::value())
        .set("launched", e.launched ? json::value(*e.launched) : json::value())
        .set("signals", signals)
        .set("deleted", deleted)
        .set("duration_ms", static_cast<long long>(std::llround(e.duration_ms)))
        .set("note", e.note)
        .set("truncated", e.truncated);
    return v;
}

void tool::write_json(int code) { write_envelope(root_, code, values_); }

void tool::write_envelope(const std::string& root_text, int code, const json::value& values) {
    const exit_code_side* side = exit_side(code);
    const char* outcome = side ? side->outcome : nullptr;
    const char* meaning = side ? side->meaning : nullptr;
    std::string message = output().message;
    output().message.clear();
    envelope_written_ = true;
    if (!message.empty() && message.back() == '\n') message.pop_back();
    json::value object = json::value::object();
    object.set("tool", name_)
        .set("root", root_text.empty() ? json::value() : json::value(resolved_root(root_text)))
        .set("outcome", outcome ? json::value(outcome) : json::value())
        .set("exit_code", code)
        .set("exit_meaning", meaning ? json::value(meaning) : json::value())
        .set("message", message.empty() ? json::value() : json::value(message))
        .set("values", values);
    if (output().quiet) return;
    errno = 0;
    std::cout << object.dump() << std::endl;
    note_standard_output();
}

std::string absolute_path(const std::string& path) {
    std::string text = fs::absolute(fs::path(path)).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::vector<std::string> distinct_roots(const std::vector<std::string>& roots) {
    std::vector<std::string> kept;
    std::set<std::string> paths;
    std::set<std::pair<dev_t, ino_t>> files;
    for (const auto& root : roots) {
        // A folder that opens is the folder the kernel finds (".." taken
        // after the links before it); another path only by its spelling,
        // the current folder prefixed.
        try {
            const tav::instance::instance_root folder{tav::util::upath(root)};
            if (!files.insert({folder.device(), folder.inode()}).second) continue;
        } catch (const std::system_error&) {
            std::string path = fs::absolute(fs::path(root)).string();
            while (path.size() > 1 && path.back() == '/') path.pop_back();
            if (!paths.insert(path).second) continue;
        }
        kept.push_back(root);
    }
    return kept;
}

namespace {

// The temporary file of write_file_atomically, in the folder `dir`:
// closed, and removed unless it was renamed into place.
class temporary_file {
public:
    temporary_file(int dir, int fd, std::string name) : dir_(dir), fd_(fd), name_(std::move(name)) {}
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
    ~temporary_file() {
        if (fd_ >= 0) ::close(fd_);
        if (!renamed_) ::unlinkat(dir_, name_.c_str(), 0);
    }
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    // Closes the file; false (errno set) when the close reports an error.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }
    void renamed() { renamed_ = true; }

private:
    int dir_;
    int fd_;
    std::string name_;
    bool renamed_ = false;
};

// A folder descriptor, closed when it goes.
struct folder_descriptor {
    int fd;
    ~folder_descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// What kind of file `mode` is, in words, for a refusal.
const char* kind_text(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a link";
    return "not a regular file";
}

}  // namespace

void write_file_atomically(const std::string& path, const std::string& text) {
    const fs::path target(path);
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string leaf = target.filename().string();
    const auto fail = [&](const std::string& doing, int err) {
        throw std::runtime_error("Cannot write " + path + " (" + doing + "): " + std::strerror(err) +
                                 "; the file is left as it was.");
    };
    if (leaf.empty() || leaf == "." || leaf == "..") fail("it names a folder", EISDIR);
    // The folder is looked up once: the temporary file is made, renamed
    // and synced against this descriptor.
    const folder_descriptor dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) fail("opening the folder " + folder.string(), errno);
    struct stat st;
    if (::fstatat(dir.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        throw std::runtime_error("Cannot write " + path + ": it is " + kind_text(st.st_mode) +
                                 ", and only a regular file is replaced; it is left as it was.");
    }
    std::string name;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        unsigned random = 0;
        if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            random = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
        }
        char suffix[7];
        std::snprintf(suffix, sizeof suffix, "%06x", (random ^ static_cast<unsigned>(attempt)) & 0xffffffu);
        name = "." + leaf + "." + suffix;
        fd = ::openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) {
            fail("creating a temporary file in " + folder.string(), errno);
        }
    }
    temporary_file temp(dir.fd, fd, name);
    const std::string shown = (folder / name).string();
    if (::fchmod(temp.fd(), 0644) != 0) fail("setting the mode of " + shown, errno);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(temp.fd(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("writing " + shown, errno);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(temp.fd()) != 0) fail("syncing " + shown, errno);
    if (!temp.close()) fail("closing " + shown, errno);
    // Looked at again just before the rename: a FIFO or a device put there
    // meanwhile is not replaced either.
    if (::fstatat(dir.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        throw std::runtime_error("Cannot write " + path + ": it is " + kind_text(st.st_mode) +
                                 ", and only a regular file is replaced; it is left as it was.");
    }
    if (::renameat(dir.fd, name.c_str(), dir.fd, leaf.c_str()) != 0) fail("renaming " + shown + " to it", errno);
    temp.renamed();
    // The rename is durable once the folder is synced; the new file is in
    // place already, so a folder that cannot be synced is no failure.
    ::fsync(dir.fd);
}

// Returns code when standard output took everything, and failure otherwise. The flush forces
// buffered text out, so an error shows here and not unnoticed at exit. A stored -1 gives the
// message without a reason.
int checked_standard_output(const std::string& tool_name, int code, int failure) {
    if (std::cout) {
        errno = 0;
        std::cout.flush();
    }
    note_standard_output();
    const int err = standard_output_error();
    if (err == 0) return code;
    err_line(tool_name + ": cannot write to standard output" +
             (err > 0 ? std::string(": ") + std::strerror(err) : std::string()));
    return failure;
}

// NaN, infinity and negative values are refused. The upper bound keeps the conversions in range:
// 1e9 seconds are 1e15 microseconds, which fits easily in a 64-bit integer. Zero is valid.
bool valid_timeout(double seconds) { return std::isfinite(seconds) && seconds >= 0 && seconds <= 1e9; }

// Expects a value that valid_timeout accepts, since llround gives no defined result outside the
// range of its type. 0.25 becomes 250000 microseconds.
boost::posix_time::time_duration seconds_to_duration(double seconds) {
    return boost::posix_time::microseconds(static_cast<long long>(std::llround(seconds * 1e6)));
}

std::string terminal_text(const std::string& untrusted) { return tav::i18n::utf8_for_terminal(untrusted); }

// Each line is passed on separately so that the line breaks of a message survive. "a\nb" is
// handled as "a" and "b" and joined again; a final newline leaves an empty last piece and is kept.
std::string terminal_lines(const std::string& text) {
    std::string out;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = text.find('\n', begin);
        out += terminal_text(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) return out;
        out += '\n';
        begin = end + 1;
    }
}

void out_line(const std::string& text) {
    // Noted before the quiet test, so the audit tail also holds what was not shown. In JSON mode
    // the text is kept off standard output, which must hold JSON alone, and unlike in err_line it
    // does not enter the object's message.
    note_message(text);
    if (output().quiet || output().json) return;
    errno = 0;
    std::cout << text << std::endl;
    note_standard_output();
}

void err_line(const std::string& text) {
    note_message(text);
    if (output().quiet) return;
    // In JSON mode an error goes both ways: it is collected for the object and still written to
    // standard error below.
    if (output().json) output().message += text + "\n";
    std::cerr << text << std::endl;
}

// The steady clock is used so that setting the system time does not stretch or shorten a wait.
// Like seconds_to_duration, it expects seconds that valid_timeout accepts.
std::chrono::steady_clock::time_point deadline_after(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::microseconds(static_cast<long long>(std::llround(seconds * 1e6)));
}

// Cuts the remaining time to cap and then raises it to zero. Five seconds left with a cap of one
// gives one second; a deadline two seconds past gives zero rather than a negative wait.
boost::posix_time::time_duration time_left(const std::chrono::steady_clock::time_point& deadline,
                                           std::chrono::steady_clock::duration cap) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left > cap) left = cap;
    if (left < std::chrono::steady_clock::duration::zero()) left = std::chrono::steady_clock::duration::zero();
    return boost::posix_time::microseconds(std::chrono::duration_cast<std::chrono::microseconds>(left).count());
}

bool holds_records(const tav::instance::Controller& c) {
    return c.control_endpoint || c.master_pid;
}

instance_places find_places(const tav::instance::Controller& c, const std::string& absolute_root) {
    using tav::i18n::ustring_to_utf8;
    const auto& s = c.settings();
    instance_places p;
    const tav::util::upath root(absolute_root);
    p.config_file = in_root(absolute_root, tav::instance::main_config_path(root).native());
    // The run's places as the library and the stand-in server take them,
    // and the stand-in server in its private folder, found from the tool's
    // own folder (QOZEL_SERVER_FROM_TOOLS, the same relation in the build
    // tree as in an installed one).
    const tav::instance::run_places run = tav::instance::run_places_of(root, s);
    const auto place = [&](const boost::optional<std::u16string>& setting, const std::string& fallback) {
        return in_root(absolute_root,
                       setting ? tav::i18n::ustring_to_native_filesystem(*setting) : fallback);
    };
    p.pid_folder_default = run.pid_folder_default;
    p.pid_folder = in_root(absolute_root, run.pid_folder.native());
    p.socket_folder_default = run.socket_folder_default;
    p.socket_folder = in_root(absolute_root, run.socket_folder.native());
    p.log_folder_default = run.log_folder_default;
    p.log_folder = in_root(absolute_root, run.log_folder.native());
    p.log_file = in_root(absolute_root, run.log_file.native());
    p.server_program_default = !s.server_program() || s.server_program()->empty();
    p.server_program =
        p.server_program_default
            ? (fs::read_symlink("/proc/self/exe").parent_path() / QOZEL_SERVER_FROM_TOOLS /
               tav::instance::master_process_name)
                  .lexically_normal()
                  .string()
            : place(s.server_program(), "");
    p.control_endpoint_file = in_root(absolute_root, run.control_endpoint_file.native());
    p.master_pid_file = in_root(absolute_root, run.master_pid_file.native());
    if (s.http()) {
        p.http = ustring_to_utf8(s.http()->host().value_or(u"")) + ":" + std::to_string(s.http()->port());
        try {
            if (const auto address = c.http_address()) {
                std::ostringstream text;
                text << *address;
                p.http_resolved = text.str();
            } else {
                p.http_error = "port 0: no server is asked";
            }
        } catch (const std::exception& e) {
            p.http_error = e.what();
        }
    }
    return p;
}

// The keys http and http_resolved are set each time, as null when there is no value; http_error
// appears just when there is a reason to give.
void add_http_values(json::value& values, const instance_places& p) {
    values.set("http", p.http ? json::value(*p.http) : json::value())
        .set("http_resolved", p.http_resolved ? json::value(*p.http_resolved) : json::value());
    if (!p.http_error.empty()) values.set("http_error", p.http_error);
}

std::string http_text(const instance_places& p) {
    if (!p.http) return "none";
    if (!p.http_resolved) return *p.http + " (not resolved: " + p.http_error + ")";
    if (*p.http_resolved == *p.http) return *p.http;
    return *p.http_resolved + " (configured as " + *p.http + ")";
}

}  // namespace zel
