// zel-stop ROOT [--timeout SECONDS] [--kill | --purge | --kill-after] [--force] [--dry-run]
// Stops the instance's server in the orderly way, or forcibly terminates
// its processes (--kill), or deletes the files of a previous run (--purge),
// or stops it and, when it has not exited by the deadline, kills it
// (--kill-after). Acts only on the processes that the diagnosis attributes
// to the instance.
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <tav/instance/diagnosis.hpp>
#include <tav/instance/run_file_removal.hpp>
#include <tav/instance/instance_mutex.hpp>

#include "common.hpp"
#include "diagnosis_text.hpp"
#include "stop_server.hpp"

namespace {

using tav::instance::diagnosis;
using tav::instance::instance_state;
using std::chrono::steady_clock;

// Passed to stop_server after the text on how long the diagnosis took, so a plain stop that does
// not succeed can point to the stronger mode.
const char* const kill_hint = "Run \"zel-stop --kill\" to forcibly terminate the server.";

// What was killed, in words: "the master (pid 1234), 2 workers and 1 log
// rotation process".
std::string killed_text(const std::string& master, std::size_t workers, std::size_t loggers) {
    // Collects the non-empty parts first, because the separators below depend on how many there
    // are. An empty master or a zero count adds no part, so a run that killed nothing yields an
    // empty string, which the callers test for.
    std::vector<std::string> parts;
    if (!master.empty()) parts.push_back(master);
    if (workers) parts.push_back(std::to_string(workers) + (workers == 1 ? " worker" : " workers"));
    if (loggers) parts.push_back(std::to_string(loggers) + (loggers == 1 ? " log rotation process" : " log rotation processes"));
    std::string text;
    // The last part is joined with " and ", earlier ones with a comma. With three parts, i = 1
    // gives ", " (2 is not 3) and i = 2 gives " and "; with two parts, i = 1 already gives " and
    // ". A single part gets no separator.
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return text;
}

// What to do about the processes a plan did not signal.
std::string keep_hint(const std::vector<tav::instance::planned_signal>& processes) {
    // Two independent flags, so a plan that left one process for lack of permission and another
    // for doubt yields both hints, each once, however many processes share the cause.
    bool doubt = false, permission = false;
    for (const auto& p : processes) {
        // Processes that are signalled need no advice, and neither do those with the verdict
        // `other`, which forcing would not be the right answer to.
        if (p.signal || p.process.verdict == tav::instance::process_verdict::other) continue;
        // Permission is tested before doubt: for a doubtful process that this user may not signal,
        // --force alone would not help, so it asks for another user instead.
        if (!p.process.signal_permitted) {
            permission = true;
        } else if (p.process.verdict == tav::instance::process_verdict::doubtful) {
            doubt = true;
        }
    }
    // Each hint starts with a line break so that callers can append the result straight to a
    // message. With nothing to advise the result is empty and the message stays as it was.
    std::string hint;
    if (permission) hint += "\nRun the tool as the user the processes run as, or as root.";
    if (doubt) hint += "\nRun \"zel-stop --kill --force\" once you are sure the processes in doubt are the instance's.";
    return hint;
}

// The plan in JSON: each live process with its verdict, whether it is (or
// was) signalled and why; each file with what it is and whether it was
// deleted; whether the files stay and why. `outcomes` (empty for a dry run)
// tells what became of the signalled processes, `deleted` which files went.
zel::json::value plan_json(const tav::instance::recovery_plan& plan, bool dry_run,
                           const std::vector<tav::instance::signal_outcome>& outcomes,
                           const std::vector<tav::instance::run_file>& deleted, bool files_kept,
                           const std::string& kept_reason, const std::vector<long>& still_alive) {
    using zel::json::value;
    // One entry per process of the plan, signalled or not, so a reader of the JSON also sees what
    // was left alone and why.
    value processes = value::array();
    for (const auto& p : plan.processes) {
        value e = value::object();
        e.set("pid", static_cast<long long>(p.process.pid))
            .set("role", p.process.role)
            .set("name", p.process.name ? value(*p.process.name) : value())
            .set("verdict", tav::instance::verdict_name(p.process.verdict))
            .set("verdict_reason", p.process.reason)
            .set("signal", p.signal)
            .set("why", p.reason);
        // In a dry run "signalled" gets a default value rather than false, which keeps "not tried"
        // apart from "tried or considered, but not signalled".
        if (dry_run) {
            e.set("signalled", value());
        } else {
            // The outcome is matched to the planned process by pid. A process without an outcome
            // counts as not signalled, so callers may pass just the outcomes of the signals.
            bool signalled = false;
            std::string error;
            for (const auto& o : outcomes)
                if (o.process.pid == p.process.pid) {
                    signalled = o.signalled;
                    // An error is reported just where the plan wanted a signal and it was not
                    // sent. A process the plan spared has its explanation in "why" already.
                    if (!o.signalled && p.signal) error = o.reason;
                }
            e.set("signalled", signalled);
            if (!error.empty()) e.set("signal_error", error);
        }
        processes.push(std::move(e));
    }
    value files = value::array();
    for (const auto& f : plan.files) {
        // The plan's files are looked up by native path among those really deleted, so a file that
        // was planned but not removed shows "deleted" as false.
        bool gone = false;
        for (const auto& g : deleted) gone = gone || g.path.native() == f.path.native();
        value e = value::object();
        e.set("path", f.path.native()).set("what", f.what).set("deleted", gone);
        files.push(std::move(e));
    }
    value alive = value::array();
    for (long pid : still_alive) alive.push(static_cast<long long>(pid));
    value out = value::object();
    // The caller decides about `files_kept` and `kept_reason` instead of this function reading
    // them from the plan, because the outcome of a real run can differ from what was planned. The
    // reason is written out just when the files stay.
    out.set("kind", plan.kind == tav::instance::recovery_kind::kill ? "kill" : "purge")
        .set("force", plan.force)
        .set("processes", std::move(processes))
        .set("files", std::move(files))
        .set("keep_files", files_kept)
        .set("keep_reason", files_kept ? value(kept_reason) : value())
        .set("still_alive", std::move(alive));
    return out;
}

// What a recovery did, gathered from its steps as the library reports them
// (each also written to the audit record), so that what was signalled and
// deleted is told even when a later step fails.
struct step_log {
    std::vector<tav::instance::recovery_step> steps;

    tav::instance::recovery_observer observer() {
        const tav::instance::recovery_observer audit = zel::audit_observer();
        return [this, audit](const tav::instance::recovery_step& s) {
            steps.push_back(s);
            audit(s);
        };
    }

    bool stop_sent() const {
        for (const auto& s : steps)
            if (s.what == tav::instance::recovery_step::kind::stop_sent) return true;
        return false;
    }

    // The outcome the steps tell, each process with the evidence `plan`
    // has of it; the files are kept (a step failed), with `why`.
    tav::instance::recovery_outcome outcome(const tav::instance::recovery_plan& plan, const std::string& why) const {
        using kind = tav::instance::recovery_step::kind;
        tav::instance::recovery_outcome out;
        for (const auto& s : steps) {
            if (s.what == kind::deleted) out.deleted.push_back(s.file);
            if (s.what != kind::signalled && s.what != kind::not_signalled) continue;
            tav::instance::signal_outcome o;
            o.process.pid = s.pid;
            o.process.role = s.role;
            o.process.expected_name = s.process_name;
            o.process.name = s.process_name;
            o.process.alive = true;
            for (const auto& p : plan.processes)
                if (p.process.pid == s.pid) o.process = p.process;
            o.signalled = s.what == kind::signalled;
            o.reason = s.note;
            out.signals.push_back(o);
        }
        out.files_kept = true;
        out.kept_reason = why;
        return out;
    }
};

// The sentence of a recovery that a file it could not delete ended.
std::string deletion_failure(const std::exception& e) {
    return std::string("A file of the run could not be deleted: ") + e.what() + ".";
}

// Whether a plan would change anything: a process to signal or a file to
// delete.
bool plan_changes(const tav::instance::recovery_plan& plan) {
    for (const auto& p : plan.processes)
        if (p.signal) return true;
    return !plan.files.empty();
}

// `outcomes` followed by each process of `plan` it did not signal, with the
// plan's reason, so that one report tells of both.
std::vector<tav::instance::signal_outcome> with_unsignalled(std::vector<tav::instance::signal_outcome> outcomes,
                                                            const tav::instance::recovery_plan& plan) {
    for (const auto& p : plan.processes)
        if (!p.signal) {
            tav::instance::signal_outcome o;
            o.process = p.process;
            o.reason = p.reason;
            outcomes.push_back(o);
        }
    return outcomes;
}

// Why the instance's processes live on after a recovery, for the line
// that ends it: "; the master (pid 1234) was not signalled (REASON)" for
// the first live process of the instance that was not signalled (the
// master before the others), with how many more were not, or "; process
// 1234 was sent SIGKILL but has not ended" when every one was signalled.
// Empty when nothing of the instance was held back.
std::string held_back(const std::vector<tav::instance::signal_outcome>& outcomes, const std::vector<long>& still_alive) {
    const tav::instance::signal_outcome* first = nullptr;
    std::size_t others = 0;
    for (const auto& o : outcomes) {
        if (o.signalled || !o.process.alive || o.process.verdict == tav::instance::process_verdict::other) continue;
        if (!first) {
            first = &o;
        } else if (o.process.role == "master" && first->process.role != "master") {
            first = &o;
            ++others;
        } else {
            ++others;
        }
    }
    if (first) {
        return "; " + zel::process_label(first->process) + " was not signalled (" +
               zel::terminal_text(first->reason) + ")" +
               (others ? ", nor " + std::to_string(others) + (others == 1 ? " other process" : " other processes") +
                             " of the instance"
                       : std::string());
    }
    if (!still_alive.empty())
        return "; process " + std::to_string(still_alive.front()) + " was sent SIGKILL but has not ended";
    return {};
}

// The report of what became of each process a recovery acted on, one line
// each: "Killed LABEL: WHY." ("Would kill" for a dry run) on standard
// output for one that was signalled, "Not killing LABEL: WHY." on standard
// error for one that was not; with `skip_gone`, a process that had ended
// and was not signalled is left out. Returns what was killed, in words
// (killed_text).
std::string report_kills(const std::vector<tav::instance::signal_outcome>& outcomes, bool dry_run, bool skip_gone) {
    std::string master;
    std::size_t workers = 0, loggers = 0;
    for (const auto& o : outcomes) {
        if (skip_gone && !o.process.alive && !o.signalled) continue;
        const std::string label = zel::process_label(o.process);
        if (o.signalled) {
            zel::out_line((dry_run ? "Would kill " : "Killed ") + label + ": " + zel::terminal_text(o.process.reason) + ".");
            if (o.process.role == "master") master = label;
            if (o.process.role == "worker") ++workers;
            if (o.process.role == "logger") ++loggers;
        } else {
            zel::err_line("Not killing " + label + ": " + zel::terminal_text(o.reason) + ".");
        }
    }
    return killed_text(master, workers, loggers);
}

// Carries out the kill that the library plans over `d`, one line per
// process, and deletes the files of its run only when none of the
// instance's processes, or of those in doubt, is left. Returns the exit
// code; `summary` receives what was killed ("the master (pid 1234) and 2
// workers"); `values` the plan as JSON ("plan") and whether it changes
// anything ("would_change"); `changed` whether anything was changed.
int kill_and_purge(const diagnosis& d, bool force, bool dry_run, const steady_clock::time_point& deadline,
                   std::string& summary, zel::json::value& values, bool& changed) {
    const tav::instance::recovery_plan plan = tav::instance::plan_recovery(d, tav::instance::recovery_kind::kill, force);
    std::vector<tav::instance::signal_outcome> outcomes;
    tav::instance::recovery_outcome done;
    if (dry_run) {
        for (const auto& p : plan.processes) {
            tav::instance::signal_outcome o;
            o.process = p.process;
            o.signalled = p.signal;
            o.reason = p.reason;
            outcomes.push_back(o);
        }
    } else {
        zel::audit_planned(plan, "about to signal the processes of the instance");
        step_log log;
        try {
            done = tav::instance::carry_out(d, plan, deadline, log.observer());
        } catch (const std::exception& e) {
            done = log.outcome(plan, deletion_failure(e));
        }
        zel::audit_recovery(done);
        outcomes = with_unsignalled(done.signals, plan);
    }
    values.set("plan", dry_run ? plan_json(plan, true, {}, {}, plan.keep_files, plan.keep_reason, {})
                               : plan_json(plan, false, done.signals, done.deleted, done.files_kept,
                                           done.kept_reason, done.still_alive));
    changed = !done.deleted.empty();
    for (const auto& o : done.signals) changed = changed || o.signalled;
    values.set("would_change", plan_changes(plan));
    summary += report_kills(outcomes, dry_run, true);
    if (dry_run) {
        for (const auto& f : plan.files) zel::out_line("Would delete " + zel::terminal_text(f.path.utf8()) + " (" + f.what + ").");
        if (plan.keep_files) {
            zel::err_line(zel::terminal_lines(plan.keep_reason + keep_hint(plan.processes)));
            return zel::exit_code::failed;
        }
        return zel::exit_code::done;
    }
    if (!done.still_alive.empty()) {
        zel::err_line("Process " + std::to_string(done.still_alive.front()) +
                      " was sent SIGKILL but has not ended yet; the files of its run are kept.\n"
                      "Run \"zel-stop --kill\" again once it is gone.");
        return zel::exit_code::failed;
    }
    if (done.files_kept) {
        zel::err_line(zel::terminal_lines(done.kept_reason + keep_hint(plan.processes)) +
                      (done.denied ? "\nRun the tool as the user the processes run as, or as root." : ""));
        return zel::exit_code::failed;
    }
    return zel::exit_code::done;
}

// One run of zel-stop as its mode works on it: the diagnosis it acts on,
// the options, its times, and what the JSON shows (`values`, `changed`).
struct stop_run {
    const diagnosis& d;
    zel::json::value& values;
    bool force;
    bool dry_run;
    steady_clock::time_point started;
    steady_clock::time_point deadline;
    std::string spent;  // how much of the time the diagnosis took, in words
    bool changed = false;
};

// --purge: deletes the files of a previous run, refused while the server
// answers or a process of the instance lives.
int purge_mode(stop_run& run) {
    const diagnosis& d = run.d;
    auto& values = run.values;
    const bool dry_run = run.dry_run;
    auto& changed = run.changed;
    // What a purge would delete, and what keeps the files.
    const auto plan = tav::instance::plan_recovery(d, tav::instance::recovery_kind::purge, false);
    values.set("plan", plan_json(plan, dry_run, {}, {}, plan.keep_files, plan.keep_reason, {}));
    if (d.state == instance_state::running) {
        values.set("plan", plan_json(plan, dry_run, {}, {}, true,
                                     "The server is running and answers.", {}));
        zel::err_line("The server is running and answers; stop it with \"zel-stop\", or "
                      "end it with \"zel-stop --kill\".");
        return zel::exit_code::failed;
    }
    const auto live = zel::live_processes(d);
    if (!live.empty()) {
        std::string names;
        for (std::size_t i = 0; i < live.size(); ++i) names += (i ? ", " : "") + zel::process_label(*live[i]);
        zel::err_line("Refusing to delete the files of the run while processes of the instance are alive: " +
                      names + ".\nRun \"zel-stop --kill\" to terminate them and delete the files.");
        return zel::exit_code::failed;
    }
    if (d.files.empty()) {
        zel::out_line("Nothing to purge: no files of a previous run are left.");
        return zel::exit_code::done;
    }
    values.set("would_change", true);
    step_log log;
    std::vector<tav::instance::run_file> deleted;
    std::string kept, failure;
    try {
        deleted = dry_run ? tav::instance::purge_files(d, true)
                          : tav::instance::purge_files(d, false, log.observer());
    } catch (const tav::instance::run_files_kept_error& e) {
        // What was deleted is told too; a file kept for its kind
        // fails the purge.
        deleted = e.deleted();
        kept = e.what();
    } catch (const std::exception& e) {
        failure = deletion_failure(e);
        deleted = log.outcome(plan, failure).deleted;
    }
    for (const auto& f : deleted) {
        zel::out_line((dry_run ? "Would delete " : "Deleted ") + zel::terminal_text(f.path.utf8()) + " (" + f.what + ").");
    }
    if (!kept.empty()) {
        if (!dry_run) {
            changed = !deleted.empty();
            values.set("plan", plan_json(plan, false, {}, deleted, true, kept, {}));
        }
        zel::err_line(zel::terminal_lines(kept));
        return zel::exit_code::failed;
    }
    if (!dry_run) {
        changed = !deleted.empty();
        values.set("plan", plan_json(plan, false, {}, deleted, !failure.empty(), failure, {}));
    }
    if (!failure.empty()) {
        zel::err_line(zel::terminal_lines(failure));
        return zel::exit_code::failed;
    }
    zel::out_line(dry_run ? "Nothing was changed (dry run)." : "Deleted the files of the previous run.");
    return zel::exit_code::done;
}

// --kill: terminates the processes of the instance by force, then deletes
// the files of its run.
int kill_mode(stop_run& run) {
    const diagnosis& d = run.d;
    auto& values = run.values;
    const bool force = run.force;
    const bool dry_run = run.dry_run;
    const auto& deadline = run.deadline;
    auto& changed = run.changed;
    if (d.state == instance_state::stopped) {
        const auto plan = tav::instance::plan_recovery(d, tav::instance::recovery_kind::kill, force);
        values.set("plan", plan_json(plan, dry_run, {}, {}, plan.keep_files, plan.keep_reason, {}));
        zel::out_line("This instance is stopped.");
        return zel::exit_code::done;
    }
    std::string killed;
    const int code = kill_and_purge(d, force, dry_run, deadline, killed, values, changed);
    if (code != 0) return code;
    // The last line says what was done: a copied or stale record
    // may name no process of this instance at all.
    zel::out_line(dry_run ? "Nothing was changed (dry run)."
                  : killed.empty() ? "No process of the instance was alive; deleted the files of its run."
                                   : "Terminated " + killed + "; deleted the files of its run.");
    return zel::exit_code::done;
}

// --kill-after: the stop command, and what is left at the deadline killed;
// the last line says what ended the stop, and after how long.
int kill_after_mode(stop_run& run) {
    const diagnosis& d = run.d;
    auto& values = run.values;
    const bool force = run.force;
    const auto& started = run.started;
    const auto& deadline = run.deadline;
    auto& changed = run.changed;
    if (d.state == instance_state::stopped) {
        zel::out_line(zel::terminal_text(d.summary));
        return zel::exit_code::done;
    }
    values.set("would_change", true);
    zel::audit_planned(tav::instance::plan_recovery(d, tav::instance::recovery_kind::kill, force),
                       "the stop command first; what is left at the deadline is killed");
    step_log log;
    tav::instance::ladder_outcome ladder;
    try {
        ladder = tav::instance::stop_ladder(d, force, deadline, log.observer());
    } catch (const std::exception& e) {
        ladder.stop_sent = log.stop_sent();
        ladder.reply.error = "the recovery ended before the answer was told";
        ladder.plan = tav::instance::plan_recovery(d, tav::instance::recovery_kind::kill, force);
        ladder.recovery = log.outcome(ladder.plan, deletion_failure(e));
    }
    zel::audit_recovery(ladder.recovery);
    const std::string took = zel::seconds_text(steady_clock::now() - started);
    changed = ladder.stop_sent || !ladder.recovery.deleted.empty();
    for (const auto& o : ladder.recovery.signals) changed = changed || o.signalled;
    if (ladder.stop_sent) values.set("stop", zel::stop_json(ladder.reply, ladder.stopped));
    // The kill is planned only when the stop command did not end it.
    if (!ladder.stopped || !ladder.plan.processes.empty() || !ladder.plan.files.empty())
        values.set("plan", plan_json(ladder.plan, false, ladder.recovery.signals, ladder.recovery.deleted,
                                     ladder.recovery.files_kept, ladder.recovery.kept_reason,
                                     ladder.recovery.still_alive));
    if (ladder.stopped && ladder.recovery.signals.empty() && !ladder.recovery.files_kept) {
        zel::out_line("Stopped by the stop command in " + took + ".");
        return zel::exit_code::done;
    }
    const std::string killed =
        report_kills(with_unsignalled(ladder.recovery.signals, ladder.plan), false, false);
    // The last line says what ended the stop, and after how long.
    std::string step;
    if (!ladder.stop_sent) {
        // No stop command: either nothing of the instance ran, or
        // its endpoint is not served by its own master (another
        // program answers, or a wrong process ID).
        bool master_lives = false;
        for (const auto* p : zel::live_processes(d)) master_lives = master_lives || p->role == "master";
        std::string why = d.summary;
        while (!why.empty() && why.back() == '.') why.pop_back();
        step = master_lives ? "No stop command sent (" + zel::terminal_text(why) + "); after " + took + ": "
                            : "Not running (after " + took + "): ";
    } else if (ladder.stopped) {
        step = "Stopped by the stop command, then: ";
    } else if (!ladder.reply.answered) {
        step = "The stop command got no answer (" + zel::terminal_text(ladder.reply.error) + ") after " + took + ": ";
    } else {
        step = "Not stopped within " + took + ": ";
    }
    if (!ladder.recovery.still_alive.empty() || ladder.recovery.files_kept) {
        // One line, so that the last line names the cause: what to run
        // ends it.
        std::string rest = ladder.recovery.kept_reason + keep_hint(ladder.plan.processes);
        for (char& c : rest)
            if (c == '\n') c = ' ';
        while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
        if (!rest.empty()) rest = " " + rest;
        zel::err_line(step + (killed.empty() ? std::string("nothing killed") : "killed " + killed) +
                      held_back(with_unsignalled(ladder.recovery.signals, ladder.plan), ladder.recovery.still_alive) +
                      "." + rest);
        return zel::exit_code::failed;
    }
    zel::out_line(step + (killed.empty() ? std::string("nothing to kill") : "killed " + killed) +
                  ", deleted the files of its run.");
    return zel::exit_code::done;
}

// The orderly stop: the stop command and the wait for the master's exit;
// a stopped instance is a success, as for an init script's stop.
int orderly_stop(stop_run& run) {
    const diagnosis& d = run.d;
    auto& values = run.values;
    const auto& started = run.started;
    const auto& deadline = run.deadline;
    const auto& spent = run.spent;
    auto& changed = run.changed;
    switch (d.state) {
    case instance_state::running: break;
    case instance_state::stopped:
        // Already in effect: a success, as for an init script's stop.
        zel::out_line(zel::terminal_text(d.summary));
        return zel::exit_code::done;
    default:
        zel::print_state(d, true);
        return zel::exit_code::failed;
    }
    values.set("would_change", true);
    zel::json::value stop;
    const int stopped = zel::stop_server(d, started, deadline, spent + "\n" + kill_hint, &stop);
    changed = true;
    values.set("stop", std::move(stop));
    return stopped;
}

}  // namespace

int main(int argc, char** argv) {
    zel::tool t("zel-stop",
                "ROOT [--timeout SECONDS] [--kill | --purge | --kill-after] [--force] [--dry-run] [--json]",
                "Stops the server of the instance at ROOT: asks it to stop and waits for it\n"
                "to exit; with --kill terminates its processes by force and deletes the files\n"
                "of its run; with --purge only deletes those files; with --kill-after asks it\n"
                "to stop and kills it when it has not exited by the deadline. Only processes\n"
                "shown to be the instance's are signalled; -v shows the evidence.",
                "on standard error: the version file read, the exclusive lock STOP and the audit "
                "record written, each with the time since the start, the evidence of the "
                "instance's state the stop acts on (as zel-status --explain shows it: records, "
                "processes with their verdicts, files of the run), and a last line with the exit "
                "code and the time taken");
    double timeout = 30;
    bool kill = false, purge = false, kill_after = false, force = false, dry_run = false;
    t.enable_json();
    t.options().add_options()("timeout", zel::po::value<double>(&timeout)->value_name("SECONDS")->default_value(30, ""),
                              "seconds the whole run may take (lock, stop command, wait for exit); default 30")(
        "kill", zel::po::bool_switch(&kill),
        "terminate the instance's processes by force, then delete the files of its run")(
        "purge", zel::po::bool_switch(&purge),
        "delete the records and socket files of a previous run; refused while a process of the instance lives")(
        "kill-after", zel::po::bool_switch(&kill_after),
        "send the stop command; when the server has not exited by the deadline, kill it and purge")(
        "force", zel::po::bool_switch(&force),
        "with --kill or --kill-after: also signal processes that only run in another folder")(
        "dry-run", zel::po::bool_switch(&dry_run),
        "with --kill or --purge: print what would be signalled and deleted, and change nothing");
    if (auto done = t.parse(argc, argv)) return *done;
    if (!zel::valid_timeout(timeout)) return t.usage_error("--timeout wants a number of seconds, 0 or more");
    if (kill + purge + kill_after > 1) return t.usage_error("--kill, --purge and --kill-after exclude each other");
    if (force && !kill && !kill_after) return t.usage_error("--force goes with --kill or --kill-after");
    if (dry_run && !kill && !purge) return t.usage_error("--dry-run goes with --kill or --purge");

    t.audit_as(kill ? "kill" : purge ? "purge" : kill_after ? "kill-after" : "stop");
    return t.run(zel::exit_code::failed, [&]() {
        const auto started = steady_clock::now();
        const auto deadline = zel::deadline_after(timeout);
        // A folder that holds no instance is said so before any file is made.
        t.check_instance();
        // A dry run takes no lock: taking it writes the pending file.
        std::unique_ptr<tav::instance::instance_mutex> mutex;
        std::shared_ptr<tav::instance::exclusive_lock> lock;
        if (!dry_run) {
            mutex = std::make_unique<tav::instance::instance_mutex>(t.root());
            lock = t.take_exclusive(
                [&](const boost::posix_time::time_duration& wait) {
                    return mutex->acquire_exclusive_scoped_lock("STOP", wait);
                },
                "STOP", deadline);
        }
        // The diagnosis may use half of what is left: the stop command and
        // the wait for the exit, or the kill, need the rest.
        const auto diagnosed_by = steady_clock::now() + (deadline - steady_clock::now()) / 2;
        const diagnosis d = tav::instance::diagnose(tav::util::upath(t.absolute_root()), std::max(diagnosed_by, std::min(deadline,
                                                                      steady_clock::now() + std::chrono::milliseconds(200))));
        const std::string spent = "The diagnosis took " + zel::seconds_text(steady_clock::now() - started) + " of the " +
                                  zel::seconds_text(deadline - started) + " allowed.";
        zel::print_config_note(d);
        if (t.progress()) zel::print_evidence(d, std::cerr);
        auto& values = t.values();
        values.set("mode", kill ? "kill" : purge ? "purge" : kill_after ? "kill_after" : "stop")
            .set("dry_run", dry_run)
            .set("force", force)
            .set("changed", false)
            .set("would_change", false)
            .set("stop", zel::json::value())
            .set("plan", zel::json::value())
            .set("after", zel::json::value())
            .set("before", zel::diagnosis_json(d));
        // The work of the mode given; `values` collects what the JSON shows.
        stop_run run{d, values, force, dry_run, started, deadline, spent};
        const int code = purge        ? purge_mode(run)
                         : kill       ? kill_mode(run)
                         : kill_after ? kill_after_mode(run)
                                      : orderly_stop(run);
        const bool changed = run.changed;
        values.set("changed", changed);
        // The state after a run that changed something; a stopped instance
        // has no records to ping, so this costs little.
        if (t.json() && changed) {
            const auto after = tav::instance::diagnose(
                tav::util::upath(t.absolute_root()), std::min(deadline, steady_clock::now() + std::chrono::seconds(1)));
            values.set("after", zel::diagnosis_json(after));
        }
        return code;
    });
}
