// The audit record of an instance: who changed it, how, and with what
// outcome. Each tool run that changes an instance appends JSON lines to the
// file `.zel_audit` in the instance root, one line per event: a "begun"
// line once the run holds the exclusive lock, a "step" line right after (or
// right before) each step that cannot be undone (a server launched, the
// processes about to be signalled, the processes signalled, files deleted)
// and an "end" line with the outcome. The lines of one run share its `run`
// value, so a run that was ended by force leaves its last "begun" or "step"
// line without an "end" line, telling how far it went.
//
// Each line is written with one write(2) to a descriptor opened with
// O_APPEND and O_NOFOLLOW, so lines of concurrent writers never mix; a line
// is at most audit_line_limit bytes (the variable parts are shortened, a
// line is never split). Past audit_record_limit bytes the record is renamed
// to `.zel_audit.1` (replacing an older one) and a new one is begun, so the
// two files together stay bounded.
//
// Thread rules: the functions keep no state of their own and may be called
// from any thread; events are plain values. Concurrent appends, from
// threads or processes, each write whole lines. log_audit_event uses
// syslog(3), whose openlog state is per process: call it from one thread at
// a time.
#ifndef TAV_INSTANCE_AUDIT_HPP
#define TAV_INSTANCE_AUDIT_HPP

#include <cstddef>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include <tav/instance/export.hpp>
#include <tav/instance/types.hpp>

namespace tav {
namespace instance {

// The name of the audit record in the instance root.
TAV_INSTANCE_API extern const char* const audit_record_name;

// The name of the older, rotated audit record in the instance root.
TAV_INSTANCE_API extern const char* const audit_rotated_name;

// The size in bytes past which the audit record is rotated.
TAV_INSTANCE_API extern const std::size_t audit_record_limit;

// The longest audit line in bytes, its line feed included.
TAV_INSTANCE_API extern const std::size_t audit_line_limit;

// One identity of a process: a user ID and its name (empty when the
// password database has none).
struct audit_user {
    long uid = -1;          // the user ID
    std::string user;       // its name, or empty
};

// Who runs a tool.
struct audit_caller {
    audit_user real;                     // the real user the process runs as
    audit_user effective;                // the effective user
    boost::optional<long> login_uid;     // the login UID (/proc/self/loginuid), when one is set
    boost::optional<std::string> sudo_user;  // SUDO_USER, when set
    boost::optional<long> sudo_uid;          // SUDO_UID, when set and a number
};

// One process a run signalled, or meant to signal.
struct audit_signal {
    long pid = 0;             // its process ID (negative: a process group)
    std::string role;         // "master", "worker", "logger" or "process group"
    std::string signal;       // "SIGKILL", "SIGTERM then SIGKILL", "stop command"
    std::string verdict;      // whose it is: "instance", "other", "doubtful"
    bool sent = false;        // whether it was sent (false: planned, or refused)
    std::string note;         // why not, or what became of it
};

// One line of the audit record.
struct audit_event {
    std::string time;         // UTC with milliseconds, "2026-12-23T14:43:20.125Z"; append() fills it when empty
    std::string run;          // the run's identity, shared by its lines: "HOST:PID:START_MS"
    std::string phase;        // "begun", "step" or "end"
    std::string tool;         // the tool's name, e.g. "zel-stop"
    std::string action;       // "create", "start", "stop", "kill", "purge", "kill-after", "restart"
    std::vector<std::string> arguments;  // the command line after the program name
    std::string root;         // the instance root, absolute
    audit_caller caller;      // the identity the tool was started with
    audit_user acting_as;     // the effective identity it acts with (the owner's, when root took it)
    std::string host;         // the machine's host name
    long tool_pid = 0;        // the tool's process ID
    std::string outcome;      // the outcome word ("done", "failed", ...); empty before the end
    boost::optional<int> exit_code;  // the exit code, on the end line
    boost::optional<long> launched;  // the process ID of a server the run launched
    std::vector<audit_signal> signals;  // the processes signalled, or to be signalled
    std::vector<std::string> deleted;   // the files deleted
    double duration_ms = 0;   // how long the run had taken when the line was written
    std::string note;         // what the step is, or the messages of the run
    bool truncated = false;   // whether variable parts were shortened to fit the line
};

// The identity of the calling process now: its real and effective users,
// the login UID, and the sudo caller from the environment (SUDO_USER and
// SUDO_UID) only when the real user is root, as sudo leaves it: any other
// caller may set those variables to anything, and they are left out.
TAV_INSTANCE_API audit_caller current_caller();

// The time now as written in the record, UTC with milliseconds.
TAV_INSTANCE_API std::string audit_time_now();

// The JSON line of `event`, line feed included, at most audit_line_limit
// bytes: strings, arguments, signals and files are shortened first (and
// `truncated` set in the line), never the line cut.
TAV_INSTANCE_API std::string audit_line(const audit_event& event);

// The event a line of the record holds; empty for a line that is not one
// (not JSON, or not an object).
TAV_INSTANCE_API boost::optional<audit_event> parse_audit_line(const std::string& line);

// Appends `event` (its time filled in when empty) as one line to the audit
// record of the instance at `root`, rotating the record first when it has
// grown past audit_record_limit. The record is made with mode 0640; a link
// in its place, or anything but a regular file, is refused. A short write
// is completed; a line an earlier writer left without its line feed is
// ended before this one, so no line joins another. Throws
// std::system_error naming the file when the line cannot be written.
TAV_INSTANCE_API void append_audit(const upath& root, audit_event event);

// The last `count` events of the audit record of the instance at `root`
// (the rotated record read first), oldest first. With `by_run`, only the
// last line of each run counts: its end line, or the line it left when it
// was ended by force. Lines that are not events are skipped. A record that
// does not exist gives none; throws std::system_error when one cannot be
// read.
TAV_INSTANCE_API std::vector<audit_event> read_audit(const upath& root, std::size_t count, bool by_run = true);

// The event in one line of words: "TIME ROOT: TOOL ACTION PHASE ..." with
// the outcome, the caller, the processes signalled and the files deleted.
TAV_INSTANCE_API std::string audit_text(const audit_event& event);

// Writes the event to the system log: facility LOG_AUTHPRIV, priority
// LOG_NOTICE (LOG_WARNING for a failure), the tool's name as ident, the
// text of audit_text().
TAV_INSTANCE_API void log_audit_event(const audit_event& event);

// Says whether the system log accepts messages: the empty string when a
// datagram or a stream connection to the socket at `socket_path` (the one
// syslog(3) writes to) can be made, otherwise what stands in the way, as
// "/dev/log: No such file or directory". syslog(3) drops a message it cannot
// send without a word, so a caller that wants to say so asks here first.
TAV_INSTANCE_API std::string system_log_problem(const std::string& socket_path = "/dev/log");

}  // namespace instance
}  // namespace tav

#endif
