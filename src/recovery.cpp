// The recovery over a diagnosis: the plan of the processes to signal and
// the files to delete, each with its reason, and the carrying out of it
// against the caller's deadline, each process judged once more at the
// moment it is signalled.
#include <tav/instance/recovery.hpp>

#include <tav/instance/diagnosis.hpp>
#include <tav/instance/run_file_removal.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <set>
#include <stdexcept>
#include <system_error>

#include <tav/util/process.hpp>

#include "evidence.hpp"
#include "process_identity.hpp"

namespace tav {
namespace instance {

using std::chrono::steady_clock;

bool may_signal(const process_evidence& e, bool force) {
    if (!e.alive || !e.signal_permitted) return false;
    return e.verdict == process_verdict::instance || (force && e.verdict == process_verdict::doubtful);
}

namespace {

// The context a diagnosis was judged in, for judging its processes again.
detail::judge_context context_of(const diagnosis& d) {
    detail::judge_context c = detail::make_context(d.root, d.master_pid_file);
    if (d.answered && d.answer_pid && d.master_pid && *d.answer_pid == *d.master_pid)
        c.answered_ping = detail::answering_master(d, *d.answer_pid);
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
        // The purge goes by the root and the plan's files alone: the
        // processes (thousands, for a large PID folder) are not copied.
        diagnosis now;
        now.root = d.root;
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

std::vector<long> wait_for_exit(const std::vector<long>& pids, const steady_clock::time_point& deadline) {
    std::vector<long> left;
    for (long pid : pids)
        if (!util::process::wait_for_exit_until(pid, deadline)) left.push_back(pid);
    return left;
}

}  // namespace instance
}  // namespace tav
