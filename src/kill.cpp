// Controller::kill and kill_if: forced termination of an instance's
// processes, planned by plan_recovery and carried out by carry_out (the one
// recovery of the library), with the Controller's progress lines and the
// instance's audit lines written from each step as it happens.

#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/throw_exception.hpp>

#include <tav/i18n/convert.hpp>
#include <tav/instance/Controller.hpp>
#include <tav/instance/diagnosis.hpp>
#include <tav/instance/exceptions.hpp>
#include <tav/instance/run_layout.hpp>
#include <tav/util/process.hpp>
#include <tav/util/uostream.hpp>

#include "decimal_text.hpp"
#include "input_file.hpp"
#include "process_identity.hpp"
#include "recovery_audit.hpp"
#include "recovery_evidence.hpp"

namespace tav {
namespace instance {

namespace {

using std::chrono::steady_clock;

// How long the Controller waits for the signalled processes to end.
const std::chrono::microseconds exit_wait{Controller::default_timeout.total_microseconds()};

// Whether `pid` can be the ID of one process: 0 and negative numbers would
// signal process groups, and numbers above the largest process ID name
// nothing (and must not be narrowed into the ID of one).
bool is_process_id(long pid) { return pid > 0 && pid <= util::process::largest_pid; }

// How much of a PID file is read: a number and a line feed, with room for
// blanks around them.
constexpr std::size_t max_pid_file_size = 4096;

// The ID in a PID file, 0 when there is none. Only the start of a regular
// file is read: a FIFO or a device planted in the PID folder must neither
// stall the tool nor feed it without end. Throws what reading throws.
long pid_in(const std::u16string& pid_file) {
    std::string text;
    bool whole = false;
    long value = 0;
    if (detail::read_regular_file_start(upath(pid_file), max_pid_file_size, text, whole) &&
        detail::extract_long(text, value))
        return value;
    return 0;
}

std::u16string not_killing(const process_evidence& p, const std::string& why) {
    return u"Not killing: \"" + i18n::utf8_to_ustring(p.expected_name) + u"\", pid: " +
           util::to_ustring(static_cast<long long>(p.pid)) + u": " + i18n::utf8_to_ustring(why);
}

// Says on `progress` why each planned process that is not to be signalled
// stays: one that is, or may be, the instance's, with its reason; one proven
// to be another's only when it bears the expected name (and is not this
// process). A process of the instance that this user may not signal is a
// failure: std::system_error (EPERM), before anything is signalled.
void report_refusals(const recovery_plan& plan, util::uostream* progress) {
    for (const auto& s : plan.processes) {
        if (s.signal) continue;
        const process_evidence& p = s.process;
        if (p.verdict == process_verdict::other) {
            if (p.name && *p.name == p.expected_name && p.pid != static_cast<long>(::getpid()))
                util::write_line(progress, not_killing(p, p.reason));
            continue;
        }
        if (!p.signal_permitted) {
            util::write_line(progress, not_killing(p, "this user may not signal it"));
            throw std::system_error(EPERM, std::generic_category(), "cannot kill process " + std::to_string(p.pid));
        }
        util::write_line(progress, not_killing(p, p.reason));
    }
}

// Writes the Controller's progress line of each step and the audit line.
// The purge's lines come with the first file: " Scanning socket
// directory", when the master PID record is held, then one line per
// socket file.
struct step_writer {
    step_writer(util::uostream* out, detail::recovery_audit& record, const upath& sockets, bool with_scan_line,
                long recorded)
        : progress(out), audit(record), socket_folder(sockets), scan_line(with_scan_line), recorded_master(recorded) {}

    util::uostream* progress;
    detail::recovery_audit& audit;
    upath socket_folder;
    bool scan_line;
    long recorded_master;  // the master of the PID record, which gets no "Killing" line; 0 for none
    bool scanned = false;
    bool record_kept = false;
    std::exception_ptr refusal;

    void operator()(const recovery_step& s) {
        audit.step(s);
        switch (s.what) {
        case recovery_step::kind::stop_sent: break;
        case recovery_step::kind::signalled:
            // No progress line for the recorded master.
            if (s.role != "master" || s.pid != recorded_master) {
                util::write_line(progress, u"Killing: \"" + i18n::utf8_to_ustring(process_name_of(s.role)) +
                                               u"\", pid: " + util::to_ustring(static_cast<long long>(s.pid)));
            }
            break;
        case recovery_step::kind::not_signalled: {
            process_evidence p;
            p.pid = s.pid;
            p.expected_name = process_name_of(s.role);
            bool denied = false;
            if (s.error) {
                try {
                    std::rethrow_exception(s.error);
                } catch (const std::system_error& e) {
                    denied = e.code().value() == EPERM;
                } catch (...) {
                }
            }
            util::write_line(progress, not_killing(p, denied ? "the system refused the signal"
                                                             : "it no longer passes the identity check"));
            if (s.error && !refusal) refusal = s.error;
            break;
        }
        case recovery_step::kind::deleted:
        case recovery_step::kind::kept: {
            const bool socket = s.file.what == "socket file";
            if (scan_line && !scanned) {
                scanned = true;
                util::write_line(progress, u" Scanning socket directory " + socket_folder.ustring());
            }
            if (socket) {
                util::write_line(progress, u"  Removing old socket file: " +
                                               i18n::native_filesystem_to_ustring(
                                                   s.file.path.native().substr(s.file.path.native().rfind('/') + 1)));
            }
            if (s.what == recovery_step::kind::kept) {
                if (!socket) {
                    record_kept = true;
                } else {
                    std::string text;
                    try {
                        std::rethrow_exception(s.error);
                    } catch (...) {
                        text = boost::current_exception_diagnostic_information(true);
                    }
                    util::write_line(progress, u"   Remove failed: " + i18n::utf8_to_ustring(text));
                }
            }
            break;
        }
        }
    }
};

// Carries out `plan` over `d` with the Controller's lines, and tells on
// `progress` when the files stay. A socket file that cannot be deleted is
// reported and passed over; a record that cannot be, or a signal the system
// refused, is thrown.
void carry_out_with_lines(const diagnosis& d, const recovery_plan& plan, long recorded_master, util::uostream* progress,
                          detail::recovery_audit& audit) {
    report_refusals(plan, progress);
    step_writer writer(progress, audit, d.socket_folder, recorded_master != 0, recorded_master);
    recovery_outcome done;
    try {
        done = carry_out(d, plan, steady_clock::now() + exit_wait, std::ref(writer));
    } catch (const std::exception&) {
        if (writer.record_kept) throw;
        audit.end("done", "a socket file of the run was kept");
        return;
    }
    if (done.denied && writer.refusal) std::rethrow_exception(writer.refusal);
    if (done.files_kept) {
        util::write_line(progress, !done.still_alive.empty()
                                       ? u"Keeping the records: a process of the instance has not ended."
                                       : u"Keeping the records: a process that is or may be the instance's was not killed.");
        audit.end("failed", done.kept_reason);
        return;
    }
    audit.end("done", std::string());
}

}  // namespace

void Controller::kill_if(const std::u16string& pid_file, const std::u16string& expected_name) const {
    long pid = 0;
    try {
        pid = pid_in(pid_file);
    } catch (...) {
        util::write_line(progress_, u"Error reading PID from : \"" + pid_file + u"\"");
        return;
    }
    if (!is_process_id(pid)) return;
    const std::string expected = i18n::ustring_to_utf8(expected_name);
    std::string role = role_of_process(expected);
    if (role.empty()) role = "logger";
    // A diagnosis of this one process, judged by the identity rule; the
    // plan deletes no file.
    diagnosis d;
    d.root = root_;
    d.master_pid_file = settings_.master_pid_path();
    // A process hidden from this user's /proc, or an ended leader whose
    // threads run, is alive: read with the facts that tell.
    const detail::process_facts facts = detail::read_process_facts(pid);
    // An ID that names nothing (most PID files of a dead run) costs no more.
    if (!facts.alive) return;
    const detail::judge_context context = detail::make_context(root_, d.master_pid_file);
    d.processes.push_back(
        detail::judge(detail::gather(facts, role, upath(pid_file), expected, "record", context), context));
    recovery_plan plan = plan_recovery(d, recovery_kind::kill, false);
    plan.files.clear();
    bool any = false;
    for (const auto& s : plan.processes) any = any || s.signal;
    if (!any) {
        report_refusals(plan, progress_);
        return;
    }
    detail::recovery_audit audit(root_, "kill");
    report_refusals(plan, progress_);
    step_writer writer(progress_, audit, upath(), false, 0);
    const recovery_outcome done = carry_out(d, plan, steady_clock::now() + exit_wait, std::ref(writer));
    if (done.denied && writer.refusal) std::rethrow_exception(writer.refusal);
    audit.end(done.still_alive.empty() ? "done" : "failed", done.still_alive.empty() ? "" : "it has not ended");
}

void Controller::kill() { kill(scan_processes()); }

void Controller::kill(const std::vector<util::process::facts>& scan) {
    read_pid_endpoint_files();
    if (!master_pid && !control_endpoint) BOOST_THROW_EXCEPTION(instance_is_stopped_error());

    // The evidence of the records, the PID files and the scan, without the
    // ping: the kill acts on what the folders say.
    const diagnosis d = detail::recovery_evidence(root_, settings_, scan);
    const recovery_plan plan = plan_recovery(d, recovery_kind::kill, false);
    detail::recovery_audit audit(root_, "kill");
    carry_out_with_lines(d, plan, master_pid ? static_cast<long>(*master_pid) : 0, progress_, audit);
}

}  // namespace instance
}  // namespace tav
