// The audit session of a run: the one event its lines share, filled in as
// the run goes on, its begun, step and end lines in the instance's record
// and the system log, and how the tools show a recorded event.
#include "audit_session.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "files.hpp"
#include "tool.hpp"
#include "output.hpp"

namespace zel {

namespace {

// The audit record of this run: the event its lines share, filled in as
// the run goes on, and the last lines the tool wrote, for the end line.
struct audit_state {
    bool begun = false;
    bool warned = false;
    bool log_checked = false;  // whether the system log was asked once in this run
    bool log_reachable = false;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    tav::instance::audit_event event;
    std::string messages;
    std::size_t sockets = 0;  // socket files deleted since the last line, told on the next
};

audit_state& audit() {
    static audit_state state;
    return state;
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
    // The system log is a copy; the record in the instance is the one. It
    // is asked once per run, and a log that takes nothing is said once.
    if (!a.log_checked) {
        a.log_checked = true;
        const std::string problem = tav::instance::system_log_problem();
        a.log_reachable = problem.empty();
        if (!a.log_reachable) {
            err_line(e.tool + ": warning: the system log takes no messages (" + problem +
                     "); its copy of this run's audit lines is left out");
        }
    }
    if (!a.log_reachable) return;
    try {
        tav::instance::log_audit_event(e);
    } catch (const std::exception&) {
    }
}

}  // namespace

void audit_note_line(const std::string& text) {
    std::string& m = audit().messages;
    m += text + "\n";
    const std::size_t keep = 1024;
    if (m.size() > keep) m.erase(0, m.size() - keep);
}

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

void audit_launched(long pid, const std::string& program) {
    audit().event.launched = pid;
    audit_write("step", "launched " + program + " (pid " + std::to_string(pid) + ")");
}

void audit_signalled(const tav::instance::audit_signal& s) {
    audit().event.signals.push_back(s);
    audit_write("step", s.signal + " to the " + s.role + " (pid " + std::to_string(s.pid) + ")");
}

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

std::string last_action_text(const std::string& root) {
    const std::string record = absolute_path(root) + "/" + tav::instance::audit_record_name;
    try {
        const auto events = tav::instance::read_audit(tav::util::upath(absolute_path(root)), 1);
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

void audit_start_run(const std::string& tool_name, const std::vector<std::string>& arguments,
                     std::chrono::steady_clock::time_point started) {
    tav::instance::audit_event& e = audit().event;
    e.caller = tav::instance::current_caller();
    e.tool = tool_name;
    e.arguments = arguments;
    e.tool_pid = static_cast<long>(::getpid());
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) == 0) e.host = host;
    const auto epoch_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    e.run = e.host + ":" + std::to_string(e.tool_pid) + ":" + std::to_string(epoch_ms);
    audit().started = started;
}

void audit_end_run(int code, const char* outcome) {
    if (!audit().begun) return;
    audit().event.exit_code = code;
    audit().event.outcome = outcome ? outcome : "";
    std::string said = audit().messages;
    if (!said.empty() && said.back() == '\n') said.pop_back();
    audit_write("end", said);
}

}  // namespace zel
