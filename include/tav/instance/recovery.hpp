// The recovery over a diagnosis: a plan of the processes to signal and
// the files to delete, each with its reason, made without changing
// anything, and the carrying out of it against the caller's deadline, each
// process judged once more at the moment it is signalled (through a
// process descriptor that pins it).
//
// Errors: what the system refused about a process (a signal denied, a
// process that changed or ended) comes back in the outcome values with its
// reason, never as an exception. A file of the run that cannot be deleted
// is thrown as std::system_error (run_files_kept_error for a file kept by
// its kind) by purge_files(), once every file has been tried; carry_out()
// reports a file kept by its kind in its outcome and lets any other
// failure through.
//
// Thread rules: the functions keep no state and may be called from any
// thread; a plan and an outcome are plain values; an observer is called on
// the calling thread.
#ifndef TAV_INSTANCE_RECOVERY_HPP
#define TAV_INSTANCE_RECOVERY_HPP

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <tav/instance/export.hpp>
#include <tav/instance/process_evidence.hpp>
#include <tav/instance/run_layout.hpp>

namespace tav {
namespace instance {

// Everything diagnose() found out about one instance (diagnosis.hpp).
struct diagnosis;

// Whether the process of `evidence` may be signalled: it is alive, the
// calling user may signal it, and it is the instance's, or, with `force`,
// in doubt. A process proven not to be the instance's never may.
TAV_INSTANCE_API bool may_signal(const process_evidence& evidence, bool force);

// What became of one process that terminate() was to signal.
struct signal_outcome {
    process_evidence process;  // the process, as diagnosed
    bool signalled = false;    // whether it was sent SIGKILL
    std::string reason;        // why not, or the error of the signal
};

// One step of a recovery that cannot be undone, reported as it happens.
struct recovery_step {
    enum class kind {
        stop_sent,      // the stop command was sent to the master `pid`
        signalled,      // the process `pid` was sent SIGKILL
        not_signalled,  // the planned process `pid` was not signalled: refused at the last look, or the signal failed
        deleted,        // `file` was deleted
        kept            // `file` could not be deleted
    };
    kind what = kind::signalled;  // the step
    long pid = 0;                 // the process of a stop command or a signal
    std::string role;             // its role ("master", "worker", "logger")
    std::string verdict;          // its verdict's name at the last look
    std::string process_name;     // the name it bears, when known
    run_file file;                // the file of a deletion
    std::string note;             // why a process was not signalled or a file kept; the stop command's endpoint
    std::exception_ptr error;     // the failure that kept a file, or that the signal met
};

// Receives each step of a recovery right after it happened, on the thread
// that carries the recovery out. What it throws ends the recovery there and
// reaches the caller; the steps taken stay taken.
using recovery_observer = std::function<void(const recovery_step&)>;

// Sends SIGKILL to every process of `d` that may_signal() allows (the master
// first), after checking its identity once more at that moment, and reports
// on every process, the refused ones with their reason. With `dry_run`
// nothing is signalled and `signalled` tells what would be. It plans with
// plan_recovery() and signals with carry_out(), keeping every file.
TAV_INSTANCE_API std::vector<signal_outcome> terminate(const diagnosis& d, bool force, bool dry_run);

// Deletes the files of `d` (links are removed, never followed), and returns
// those deleted; with `dry_run` returns them and deletes nothing. A file that
// cannot be deleted does not stop the others; the first such failure is
// thrown (std::system_error) once every file has been tried.
TAV_INSTANCE_API std::vector<run_file> purge_files(const diagnosis& d, bool dry_run);

// As purge_files() above, reporting each file deleted or kept to `observer`
// as it happens.
TAV_INSTANCE_API std::vector<run_file> purge_files(const diagnosis& d, bool dry_run,
                                                   const recovery_observer& observer);

// What a recovery does.
enum class recovery_kind {
    kill,  // signal the processes of the instance, then delete the files of its run
    purge  // delete the files of the run only, while none of its processes lives
};

// One live process in a plan, with whether it is to be signalled and why.
struct planned_signal {
    process_evidence process;  // the process, as diagnosed
    bool signal = false;       // whether it is to be sent SIGKILL
    std::string reason;        // why it is signalled, or why not
};

// What a recovery will do: every live process of the evidence with whether
// it is signalled, and the files deleted once the signalled ones are gone.
struct recovery_plan {
    recovery_kind kind = recovery_kind::kill;  // the recovery planned
    bool force = false;                        // whether processes in doubt are signalled
    std::vector<planned_signal> processes;     // every live process of the evidence
    std::vector<run_file> files;               // the files to delete (empty when kept)
    bool keep_files = false;                   // whether the files of the run stay
    std::string keep_reason;                   // why they stay
};

// Plans the recovery `kind` over `d`; with `force` processes in doubt are
// signalled too. Changes nothing.
TAV_INSTANCE_API recovery_plan plan_recovery(const diagnosis& d, recovery_kind kind, bool force);

// What carrying out a plan did.
struct recovery_outcome {
    std::vector<signal_outcome> signals;  // every planned process, with what became of it
    std::vector<long> still_alive;        // signalled processes that had not ended by the deadline
    std::vector<run_file> deleted;        // the files deleted
    bool files_kept = false;              // whether the files of the run were kept
    std::string kept_reason;              // why they were kept
    bool denied = false;                  // whether the system refused a signal (no permission)
};

// Carries out `plan`: signals each process it names after checking its
// identity once more, waits until `deadline` (at least half a second) for
// them to end, and deletes the files only when every one of them has ended
// and no signal failed. Throws std::system_error when a file cannot be
// deleted.
TAV_INSTANCE_API recovery_outcome carry_out(const diagnosis& d, const recovery_plan& plan,
                                            const std::chrono::steady_clock::time_point& deadline);

// As carry_out() above, reporting each signal and each file deleted or kept
// to `observer` as it happens.
TAV_INSTANCE_API recovery_outcome carry_out(const diagnosis& d, const recovery_plan& plan,
                                            const std::chrono::steady_clock::time_point& deadline,
                                            const recovery_observer& observer);

// Waits until every process in `pids` has ended or `deadline` passes;
// returns those still running.
TAV_INSTANCE_API std::vector<long> wait_for_exit(const std::vector<long>& pids,
                                                 const std::chrono::steady_clock::time_point& deadline);


}  // namespace instance
}  // namespace tav

#endif
