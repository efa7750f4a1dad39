// What every administration tool shares: the common options (--help,
// --version, -v/--verbose, -q/--quiet and, where a tool offers it, --json),
// the instance root argument, the progress stream on standard error, the
// steps that -v shows with their times, the error report, the exit-code
// table in --help and the one JSON shape of --json.
//
// Thread rules: the tools are single-threaded; nothing here is shared.
#ifndef ZEL_TOOLS_COMMON_HPP
#define ZEL_TOOLS_COMMON_HPP

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/optional.hpp>
#include <boost/program_options.hpp>

#include <tav/instance/Controller.hpp>
#include <tav/instance/audit.hpp>
#include <tav/instance/diagnosis.hpp>
#include <tav/instance/instance_root.hpp>
#include <tav/instance/owner.hpp>
#include <tav/util/uostream.hpp>

#include "exit_codes.hpp"
#include "json.hpp"

namespace zel {

namespace po = boost::program_options;

// What a tool does to the instance it opens.
enum class use {
    read,    // reads it only: takes the shared lock, works where its user may only read
    change,  // changes it: needs write access to the instance folder
};

class tool;

// Deletes a Controller made by tool::open_instance, first noting its
// control endpoint for the tool's error report.
struct instance_deleter {
    tool* owner;
    void operator()(tav::instance::Controller* c) const;
};
using instance_ptr = std::unique_ptr<tav::instance::Controller, instance_deleter>;

// The command line of one tool: its own options and positional arguments
// are added to options() and positional() before parse().
class tool {
public:
    // `name` is the program name; `usage` the synopsis after it; `summary`
    // one paragraph for --help; `verbose` what -v adds for this tool, as
    // --help describes the option; `error_exit` the code for usage errors.
    tool(std::string name, std::string usage, std::string summary, const std::string& verbose,
         int error_exit = exit_code::usage);

    po::options_description& options() { return options_; }
    po::options_description& hidden() { return hidden_; }
    po::positional_options_description& positional() { return positional_; }

    // Text written in --help after the options and before the exit codes.
    void set_epilogue(std::string text) { epilogue_ = std::move(text); }

    // Answers with the status codes of init scripts (zel-status) instead of
    // the action codes: usage errors and failures end with
    // status_code::unknown, and --json and -v name each code by zel-status's
    // side of the table. Call before parse().
    void answer_with_status_codes();

    // Offers --json: standard output then holds one JSON object (see
    // run()) instead of the text lines. Call before parse().
    void enable_json();

    // Parses the command line. Returns an exit code when the tool is done
    // already (--help, --version, a usage error); otherwise empty, and the
    // options are in vars().
    boost::optional<int> parse(int argc, char** argv);

    const po::variables_map& vars() const { return vars_; }

    // The instance root given on the command line, and the path the tool
    // works through: once run() has opened the root, the folder's path as
    // the kernel resolved it (tav::instance::instance_root::path); before,
    // or for a root that could not be opened, the given text made absolute
    // (the current folder prefixed, "." and empty parts removed).
    const std::string& root_text() const { return root_; }
    tav::util::upath root() const;
    std::string absolute_root() const;

    // The path to work through for `root_text`, one of the roots of the
    // run, as absolute_root() tells it for the first.
    std::string resolved_root(const std::string& root_text) const;

    // The identity this run acts with on its root, once run() has taken
    // it: changed when root acts for the root's owner.
    const tav::instance::owner_identity& acting() const { return acting_; }
    // Whether the run was started by root, which decided whom to act as.
    bool decided_by_root() const { return decided_by_root_; }

    // Bounds the wait for the child that works on a root as its owner (see
    // for_root) to `limit` plus a short grace; a child that has not ended
    // by then is killed and its root reported unknown. Call before run().
    void bound_children(std::chrono::steady_clock::duration limit) { child_limit_ = limit; }
    // Whether the last for_root() ended its child for missing that bound.
    bool root_timed_out() const { return child_late_; }

    // The progress stream: standard error with -v, otherwise null.
    tav::util::uostream* progress();

    // Whether -v, --json were given.
    bool verbose() const { return verbose_; }
    bool json() const { return json_; }

    // With -v, writes "NAME [T ms] TEXT" to standard error, T being the
    // time since the tool started.
    void step(const std::string& text) const;

    // The milliseconds since the tool started.
    double elapsed_ms() const;

    // Reports a usage problem the parser could not see; returns the usage
    // error code.
    int usage_error(const std::string& message);

    const std::string& name() const { return name_; }
    int error_exit() const { return error_exit_; }

    // The Controller for the instance root. The root's version file is read
    // first, so that a folder that holds no instance is reported ("ROOT is
    // not an instance folder", with the library's own text under -v) before
    // the Controller would create the lock and UUID files in it. With
    // use::read the instance mutex is opened for reading
    // (tav::instance::lock_access::reading).
    instance_ptr open_instance(boost::asio::io_service& io, use purpose = use::change);

    // The shared lock, or the exclusive one for `operation`, then the
    // server's records read into the Controller (shown with -v, and named
    // in the report of a failed reply).
    std::shared_ptr<tav::instance::instance_mutex::shared_lock> lock_shared(
        tav::instance::Controller& c);
    // The exclusive lock, waited for fairly (see take_exclusive) until
    // `deadline`.
    std::shared_ptr<tav::instance::exclusive_lock> lock_exclusive(
        tav::instance::Controller& c, const std::string& operation,
        const std::chrono::steady_clock::time_point& deadline);

    // Takes the exclusive lock for `operation` through `acquire` (one
    // request waiting at most the duration it is given). Readers do not keep
    // it out: while only shared holders are in the way it waits until
    // `deadline`, its intent announced so that no new reader comes in;
    // against another exclusive holder it waits at most the library's
    // default wait. A refusal names every holder ("Held by: ...").
    std::shared_ptr<tav::instance::exclusive_lock> take_exclusive(
        const std::function<std::shared_ptr<tav::instance::exclusive_lock>(const boost::posix_time::time_duration&)>&
            acquire,
        const std::string& operation, const std::chrono::steady_clock::time_point& deadline);

    // Controller::ping_within, waiting at most `timeout` for the answer, with its
    // steps and time shown under -v.
    boost::tuple<bool, boost::optional<std::string>> ping(tav::instance::Controller& c,
                                                          const boost::posix_time::time_duration& timeout =
                                                              tav::instance::Controller::default_timeout);

    // The members of "values" in the JSON object (an object).
    json::value& values() { return values_; }

    // With --json, writes the JSON object (see run()) for one of several
    // roots now: `root_text` as given, `code` its exit code, `values` its
    // values, and as its "message" what was written to standard error since
    // the last object. run() then writes no object of its own unless the
    // body ends with an exception.
    void write_envelope(const std::string& root_text, int code, const json::value& values);

    // Reads the root's version file: a folder without it is reported as
    // "ROOT is not an instance folder (it has no .zel_version)" (the
    // library's own text under -v), other faults of the file as the library
    // tells them. open_instance() does this first.
    void check_instance() const;

    // The message for a failure: failure_text(), except that a reply that
    // ended before the server answered names the control endpoint, its
    // record and the command to run.
    std::string failure_message(const std::exception& e) const;

    // Runs `body`; an exception that escapes it is written to standard
    // error (see failure_text; a failed reply from the control socket
    // with its endpoint and the command to run) and turned into
    // `failure_exit`. With --json, then writes the JSON object:
    //   {"tool", "root", "outcome", "exit_code", "exit_meaning", "message",
    //    "values"}
    // With -v, a last step line gives the exit code and the time taken.
    //
    // Before `body`, and so before anything of the instance is read or
    // written, the tool takes the identity of the instance root's owner when
    // it runs as root and the root belongs to another user
    // (tav::instance::act_as_owner), said with -v as "acting as user NAME
    // (uid U, gid G), the owner of ROOT". A failure to take it ends the run
    // as a failure of `body` would. With several roots (set_roots) that is
    // done once when all of them ask for the same identity; otherwise each
    // root gets it through for_root().
    int run(int failure_exit, const std::function<int()>& body);

    // The roots of a run that acts on several (zel-status), the first being
    // root_text(). Call before run().
    void set_roots(std::vector<std::string> roots) { roots_ = std::move(roots); }

    // Keeps this process's own identity for the whole run: a root that asks
    // for another is worked on in a child as its owner (see for_root), so
    // that what the tool writes after the roots (zel-status --output) is
    // written with the identity it was started with. Call before run().
    void keep_own_identity() { keep_identity_ = true; }

    // Runs `work` for `root`, one of the roots given to set_roots(), with
    // the identity that root asks for. When this process has it already,
    // `work` runs here. Otherwise it runs in a forked child that takes the
    // root owner's identity, writes the root's output itself (an exception
    // that escapes `work` is reported there, with its JSON object under
    // --json) and ends with `work`'s code as its exit status; this process
    // waits for it, so the output of the roots keeps their order. The text
    // that `work` leaves in its argument is returned in `handed_back`, from
    // the child too. Returns `work`'s code, or the failure exit when the
    // root's identity cannot be told or the child did not exit normally.
    int for_root(const std::string& root, std::string& handed_back,
                 const std::function<int(std::string& handed_back)>& work);

    // Names the action this run takes on the instance for its audit record
    // ("kill", "purge", ...); without it a run that takes the exclusive lock
    // is recorded under the lock's operation word in lower case.
    void audit_as(std::string action);

    // Writes the "begun" line of this run to the instance's audit record
    // (once; take_exclusive does it when the lock is had), under `action`
    // when one is given. From then on run() ends the record of the run
    // with its "end" line.
    void audit_begin(const std::string& action = std::string());

private:
    friend struct instance_deleter;
    void note_endpoint(const tav::instance::Controller& c);
    void records_read(tav::instance::Controller& c);
    void write_json(int code);
    // What the tool's side of the table says of `code` (its members null
    // where the side does not use the code); null for a code the table
    // does not hold.
    const exit_code_side* exit_side(int code) const;
    // The failure code before run() has set one: the tool's own.
    int output_failure_exit() const { return status_tool_ ? status_code::unknown : exit_code::failed; }
    // A root of the run, opened once, with the identity decided for it
    // from its descriptor (or why none could be).
    struct opened_root {
        std::shared_ptr<tav::instance::instance_root> folder;
        boost::optional<tav::instance::owner_identity> identity;
        std::string error;
    };
    // Opens `root_text` and decides its identity; nullptr when the folder
    // cannot be opened (the tool then reports the root in its own words).
    opened_root* open_root(const std::string& root_text);
    const opened_root* find_root(const std::string& root_text) const;
    void take_identity(const std::string& root_text);
    void take_identities();
    // The refusal to work on `root_text` with the identity this process has
    // now, when root decided on it (instance_root::path_refusal).
    std::string path_refusal(const std::string& root_text) const;
    int in_child_as_owner(const std::string& root, const opened_root& opened, std::string& handed_back,
                          const std::function<int(std::string&)>& work);

    std::string name_;
    std::string usage_;
    std::string summary_;
    std::string epilogue_;
    int error_exit_;
    bool status_tool_ = false;
    bool json_offered_ = false;
    po::options_description options_;
    po::options_description hidden_;
    po::positional_options_description positional_;
    po::variables_map vars_;
    std::string root_;
    bool verbose_ = false;
    bool quiet_ = false;
    bool json_ = false;
    std::unique_ptr<tav::util::utf8_fd_ostream> progress_;
    std::chrono::steady_clock::time_point started_;
    json::value values_ = json::value::object();
    std::string control_endpoint_;  // as recorded, once the records are read
    std::string control_endpoint_file_;
    bool envelope_written_ = false;
    std::vector<std::string> roots_;
    bool identity_per_root_ = false;  // the roots ask for different identities
    bool keep_identity_ = false;
    std::vector<std::string> arguments_;  // the command line after the program name
    int failure_exit_ = exit_code::failed;
    std::map<std::string, opened_root> opened_;  // by the root's text as given
    bool decided_by_root_ = false;               // the run was started with effective UID 0
    tav::instance::owner_identity acting_;
    boost::optional<std::chrono::steady_clock::duration> child_limit_;
    bool child_late_ = false;
};

// Whether a --timeout value in seconds (fractions allowed) is usable: finite,
// 0 or more, and not absurdly large.
bool valid_timeout(double seconds);

// `path` made absolute: the current folder prefixed, "." and empty parts
// removed, and no separator at the end ("A/" is "/CWD/A", "/" stays "/").
std::string absolute_path(const std::string& path);

// A valid --timeout value as a duration.
boost::posix_time::time_duration seconds_to_duration(double seconds);

// The message for a failure: a main configuration fault as
// "FILE:LINE:COLUMN: TEXT" (or "FILE: TEXT"), FILE absolute, an error that
// carries a file name as "FILE: TEXT", anything else as its what() text.
std::string failure_text(const std::exception& e);

// The one deadline of a tool's run: `seconds` (a valid --timeout) from now.
std::chrono::steady_clock::time_point deadline_after(double seconds);

// The library's default wait (Controller::default_timeout) for the lock and
// a ping, as a duration to cap a tool's own deadline with.
const std::chrono::steady_clock::duration library_wait =
    std::chrono::microseconds(tav::instance::Controller::default_timeout.total_microseconds());

// The time left until `deadline`, at most `cap` and never below zero, as a
// duration for the library's timed waits.
boost::posix_time::time_duration time_left(const std::chrono::steady_clock::time_point& deadline,
                                           std::chrono::steady_clock::duration cap);

// The roots with each one only once: two spellings of one folder (the same
// folder by the device and inode of its opened descriptor, or for a path
// that does not open the same absolute spelling) keep the first one, in the
// order given.
std::vector<std::string> distinct_roots(const std::vector<std::string>& roots);

// Replaces the file at `path` with `text` atomically: the text goes to a
// temporary file beside it (".NAME.XXXXXX", mode 0644), which is synced to
// disk and renamed over `path`; the folder is synced after. On a failure
// the temporary file is removed, `path` is left as it was, and the
// exception's text names the file and the reason.
void write_file_atomically(const std::string& path, const std::string& text);

// Flushes standard output and tells whether every write to it has
// succeeded. When one has failed (a full disk, a closed pipe), writes
// "TOOL: cannot write to standard output: REASON" to standard error and
// returns `failure`; otherwise returns `code`.
int checked_standard_output(const std::string& tool_name, int code, int failure);

// Text from a peer (an HTTP reply, a control socket reply) or from a file
// (a log, the configuration, a record, the process table) as it may be
// written to a terminal: control characters, bytes that are not UTF-8 and
// the characters that reorder text as visible escapes (\x1b, \r, \u202e;
// tav::i18n::utf8_for_terminal). For text output only: JSON values keep
// the text as it is.
std::string terminal_text(const std::string& untrusted);

// terminal_text for each line of a message whose line feeds are its own
// (an error report made of sentences that quote such text): the lines are
// rendered one by one and the line feeds between them kept.
std::string terminal_lines(const std::string& text);

// Writes a line to standard output or standard error. Nothing is written
// with -q; with --json standard output is left to the JSON object, and the
// lines for standard error are also kept as its "message".
void out_line(const std::string& text);
void err_line(const std::string& text);

// Whether the Controller holds either record of a previous run (after
// ping or read_pid_endpoint_files).
bool holds_records(const tav::instance::Controller& c);

// The folders and files of an instance as the tools use them, each one
// absolute, with whether it is the default (the setting is absent), and
// the HTTP address as configured and as resolved.
struct instance_places {
    std::string config_file;
    std::string pid_folder;
    bool pid_folder_default = false;
    std::string socket_folder;
    bool socket_folder_default = false;
    std::string log_folder;
    bool log_folder_default = false;
    std::string log_file;
    std::string server_program;
    bool server_program_default = false;
    std::string control_endpoint_file;
    std::string master_pid_file;
    // "HOST:PORT" as written (HOST empty when only a port is given); empty
    // when no HTTP address is configured.
    boost::optional<std::string> http;
    // The address which() connects to; empty when there is none (no HTTP
    // address, port 0, or it does not resolve: then http_error says why).
    boost::optional<std::string> http_resolved;
    std::string http_error;
};

// The audit record of the run (tav/instance/audit.hpp), once
// tool::audit_begin has written its "begun" line; before that, and in a run
// that changes nothing, these do nothing. Each writes a "step" line at once,
// so that a tool ended by force leaves a line that tells how far it went; a
// line that cannot be written is reported on standard error once per run
// and never changes the outcome.
//
// A server the run launched, with its process ID.
void audit_launched(long pid, const std::string& program);
// A process, or process group, the run signalled (or sent the stop command).
void audit_signalled(const tav::instance::audit_signal& s);
// The processes a recovery is about to signal, and the files it would then
// delete, written before the recovery is carried out; `note` says what
// comes.
void audit_planned(const tav::instance::recovery_plan& plan, const std::string& note);
// The observer that writes a "step" line for each step of a recovery as the
// library reports it (the stop command sent to PID N, a process signalled or
// not, a file deleted or kept), and keeps the step in the run's event: a
// planned signal becomes what became of it.
tav::instance::recovery_observer audit_observer();
// What a recovery left undone that is no step of its own: files of the run
// kept, with the reason. Writes nothing when the files went.
void audit_recovery(const tav::instance::recovery_outcome& done);

// "Last action: TEXT" for the last run recorded in the audit record of
// `root`, or a line that says there is none or why it cannot be read.
std::string last_action_text(const std::string& root);

// The JSON value of an event of the audit record.
json::value audit_json(const tav::instance::audit_event& e);

// The places of the instance `c` describes, whose root is `absolute_root`.
instance_places find_places(const tav::instance::Controller& c, const std::string& absolute_root);

// The HTTP members of the JSON values ("http", "http_resolved" and, when it
// does not resolve, "http_error"), and the text that shows them: the
// resolved address, with the configured form when that differs.
void add_http_values(json::value& values, const instance_places& p);
std::string http_text(const instance_places& p);

}  // namespace zel

#endif
