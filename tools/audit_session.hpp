// The audit session of a run (tav/instance/audit.hpp): the event its lines
// share, begun by tool::audit_begin and ended by tool::run, its step lines,
// and how the tools show a recorded event.
//
// Thread rules: the tools are single-threaded; the session is the
// process's and is used from its main thread only.
#ifndef ZEL_TOOLS_AUDIT_SESSION_HPP
#define ZEL_TOOLS_AUDIT_SESSION_HPP

#include <chrono>
#include <string>
#include <vector>

#include <tav/instance/audit.hpp>
#include <tav/instance/diagnosis.hpp>

#include "json.hpp"

namespace zel {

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

// Notes who started the run (`tool_name` with its `arguments`, the caller's
// identities, the host and the process) for its lines, the run's duration
// counted from `started`. tool::run calls it first.
void audit_start_run(const std::string& tool_name, const std::vector<std::string>& arguments,
                     std::chrono::steady_clock::time_point started);

// Writes the "end" line with the run's exit `code`, its `outcome` word
// (null for none) and the last lines the tool wrote, when the record was
// begun; otherwise does nothing.
void audit_end_run(int code, const char* outcome);

// Keeps a line the tool wrote (a bounded tail), for the end line.
void audit_note_line(const std::string& text);

}  // namespace zel

#endif
