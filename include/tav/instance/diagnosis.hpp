// The state of one instance with the evidence for it and the remedy, worked
// out without changing anything and without needing a loadable
// configuration, and the recovery that acts on exactly what such a
// diagnosis attributes to the instance: a plan of the processes to signal
// and the files to delete, each with its reason, carried out against the
// caller's deadline, and the stop ladder built on it.
//
// The identity rule, one for every caller (the diagnosis, the recovery and
// Controller::kill): every fact about a process is read through one
// descriptor of its /proc folder (with its threads, its PID namespace IDs
// and its cgroup), the judge takes those facts as plain values, folders are
// compared by identity (device and inode) as the process itself sees them
// (through its own root when it lives in another mount namespace), and the
// verdict is one of three.
//   - The instance's: it bears the expected name and runs in the cgroup of
//     the instance's unit, or the exact start record of the run names it
//     (same boot, same start in clock ticks), or its command line (each
//     argument resolved against its own working folder) or its working
//     folder names this root, with no doubt from the clocks: it started no
//     later than the file that names it was last written, or it answers the
//     ping with the recorded process ID on the recorded endpoint (its ID in
//     its own PID namespace included; the answer outranks a start record
//     that disagrees, which is then stale), or it is a child of the
//     instance's master. A thread-group leader that has ended while other
//     threads run is alive and judged by a live thread's folders.
//   - Not the instance's, proven: another name, this tool itself, another
//     instance's folder whose own records name it (which outranks the start
//     record and the answer), or, for a process that does not answer and
//     does not name this root, an exact start record that differs or one of
//     another boot.
//   - Doubtful: the time rule alone, a process that names another folder
//     that is no instance naming it, a process naming this root that the
//     start record contradicts, a process hidden from this caller's
//     /proc, one still on its way out after a short wait, folders of another
//     mount namespace that cannot be resolved, or evidence that cannot be
//     read.
// Beside the records, the processes with the server's names whose working
// folder or command line names the root are found by a scan of the process
// table ("found by scan"), and the process that answered the ping is
// examined by the ID it gave ("found by ping").
//
// Thread rules: the functions keep no state and may be called from any
// thread; a diagnosis and a plan are plain values. Each function bounds its
// network waits by the deadline it is given, and runs an I/O service of its
// own.
#ifndef TAV_INSTANCE_DIAGNOSIS_HPP
#define TAV_INSTANCE_DIAGNOSIS_HPP

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include <tav/instance/export.hpp>
#include <tav/instance/instance_mutex.hpp>
#include <tav/instance/run_layout.hpp>
#include <tav/instance/types.hpp>
#include <tav/util/process.hpp>

namespace tav {
namespace instance {

// The states an instance can be found in.
enum class instance_state {
    running,          // the server answers a ping with the recorded process ID
    stopped,          // no records, and none of its processes alive
    crashed,          // records left, no live master of its own
    wedged,           // its own master lives but answers late or wrongly
    impostor,         // another program answers for it
    busy,             // another operation holds the exclusive lock
    foreign_host,     // last started on another machine
    not_an_instance,  // the folder holds no instance
    unreadable,       // the instance cannot be read (permissions)
    unknown           // the deadline left no time to ask the server
};

// The state's stable name: "running", "stopped", "crashed", "wedged",
// "impostor", "busy", "foreign_host", "not_an_instance", "unreadable",
// "unknown".
TAV_INSTANCE_API const char* state_name(instance_state state);

// The exit code of a status query in that state: 0 running, 1 crashed,
// 3 stopped, 4 every other state.
TAV_INSTANCE_API int status_exit_code(instance_state state);

// The verdict on whether a process is the instance's.
enum class process_verdict {
    instance,  // it is the instance's
    other,     // it is proven not to be the instance's (or it is gone)
    doubtful   // it may be the instance's: it is neither proven nor ruled out
};

// The verdict's stable name: "instance", "other", "doubtful".
TAV_INSTANCE_API const char* verdict_name(process_verdict verdict);

// A process state letter of /proc in words: "running", "sleeping",
// "waiting on the disk", "stopped (signal)", "stopped (tracer)", ...; the
// letter itself for one not known here, empty for 0.
TAV_INSTANCE_API std::string process_state_text(char state);

// What a diagnosis advises, in the library's terms; a tool turns it into
// its own command.
enum class remedy_action {
    none,               // nothing to do
    start,              // start the server
    wait,               // wait for the operation in progress, then try again
    kill,               // terminate the instance's processes, then delete the files of its run
    kill_forced,        // as kill, also signalling the processes in doubt
    purge,              // delete the files of the previous run
    kill_or_purge,      // kill, or only delete the files of the previous run
    identify,           // find out which instance answers, then delete the files of the run
    other_address,      // stop the other instance or give this one another HTTP address
    act_as_owner,       // act as the user whom the processes belong to, or as root
    check_path,         // check the path; a new instance is created with the creating tool
    more_time,          // ask again with more time
    resume              // let the stopped master continue (SIGCONT), and terminate it only if it then does not answer
};

// The remedy's stable name: "none", "start", "wait", "kill", "kill_forced",
// "purge", "kill_or_purge", "identify", "other_address", "act_as_owner",
// "check_path", "more_time", "resume".
TAV_INSTANCE_API const char* remedy_name(remedy_action action);

// The evidence about one process that a record, a PID file, the ping or the
// scan of the process table names.
struct process_evidence {
    std::string role;           // "master", "worker" or "logger"
    long pid = 0;               // the process ID the file holds
    upath record;               // the file that named it
    std::string expected_name;  // the name the instance's process bears
    boost::optional<std::string> name;  // the name of the live process with that ID
    bool alive = false;                 // whether a process has that ID
    // Its state letter in /proc when alive ('T': stopped by a signal, 't':
    // stopped by a tracer, ...), 0 when it cannot be read.
    char state = 0;
    // When the process started and when its file was last written.
    boost::optional<std::chrono::system_clock::time_point> started;
    boost::optional<std::chrono::system_clock::time_point> record_written;
    boost::optional<upath> working_folder;     // where it runs, when readable
    boost::optional<unsigned> user;            // its real user ID, when readable
    boost::optional<std::string> user_name;    // that user's name, when known
    bool names_root = false;  // its working folder or command line names this root
    bool reused = false;      // it started after its file was written
    bool elsewhere = false;   // its working folder or command line names another folder
    bool belongs = false;     // the verdict is instance
    std::string reason;       // the verdict in words ("the instance's", "not the instance's: ...", "in doubt: ...")
    process_verdict verdict = process_verdict::other;  // the verdict
    std::string found_by = "record";  // "record", "ping" or "scan": how it was found
    bool exact = false;               // the exact start record of the run names it
    bool signal_permitted = true;     // the calling user may signal it
    long parent = 0;                  // its parent's process ID
};

// Everything diagnose() found out about one instance.
struct diagnosis {
    upath root;                       // the instance root as given
    instance_state state = instance_state::stopped;  // the state
    std::string summary;              // the state in one sentence
    std::string remedy;               // what to do about it, in the library's terms (empty when nothing)
    remedy_action action = remedy_action::none;  // the remedy as a value
    std::string error;                // the reason of not_an_instance / unreadable
    // The configuration's load error, when it cannot be loaded; the records
    // were then looked for at their default places, named in `assumed`.
    boost::optional<std::string> config_error;
    std::vector<std::string> assumed;
    upath control_endpoint_file;      // where the endpoint record is looked for
    upath master_pid_file;            // where the master PID record is looked for
    upath pid_folder;                 // where the worker and logger PID files are
    upath socket_folder;              // where the master's socket files are
    boost::optional<std::string> control_endpoint;  // the recorded endpoint, "ADDRESS:PORT"
    boost::optional<long> master_pid;               // the recorded master PID
    // Why a record that is there cannot be used (empty, not ADDRESS:PORT, a
    // number out of range, not a regular file), naming the file and what it
    // holds; empty when the record is absent or reads.
    std::string control_endpoint_error;
    std::string master_pid_error;
    bool host_matches = true;         // whether it was last started on this machine
    // The ping: whether one was sent, whether the endpoint accepted the
    // connection and whether a reply line came, the answer's process ID and
    // text, and why it is not a proper answer (empty when it is).
    bool pinged = false;
    bool connected = false;
    bool answered = false;
    boost::optional<long> answer_pid;
    std::string answer_text;
    std::string ping_error;
    bool out_of_time = false;         // the caller's deadline ended the ping before an answer
    // The lock: the pending operation and its holder, when another process
    // holds the exclusive lock.
    boost::optional<std::string> pending_operation;
    boost::optional<long> lock_holder;
    // The HTTP address and the root the server on it serves, when asked.
    boost::optional<std::string> http_address;
    boost::optional<std::string> http_serves;
    bool http_other = false;          // whether that root is another instance's
    std::vector<tav::instance::lock_holder> locks;  // every other process that holds a lock on the instance or waits to write
    std::vector<process_evidence> processes;  // every process a record, PID file, the ping or the scan names
    upath start_record_file;          // the exact start record of the run
    bool start_record_applies = false;  // whether it describes the present master PID record
    std::vector<run_file> files;              // the files a purge deletes
};

// Examines the instance at `root` and returns its state with the evidence;
// changes nothing (no lock, UUID or other file is created) and ends by
// `deadline`: the ping may take all of it (at most 5 seconds), the HTTP
// query, which only adds evidence, at most a quarter of what is left and 2
// seconds. A deadline shorter than a second that ends the ping before any
// answer gives the state unknown, never one that calls for a kill. Never throws for a
// state of the instance; throws std::bad_alloc and the like only.
TAV_INSTANCE_API diagnosis diagnose(const upath& root, const std::chrono::steady_clock::time_point& deadline);

// The processes that bear the server's names, as one scan of the process
// table finds them, for diagnosing several roots with one scan.
TAV_INSTANCE_API std::vector<util::process::facts> scan_processes();

// As diagnose() above, with the processes of an earlier scan_processes().
TAV_INSTANCE_API diagnosis diagnose(const upath& root, const std::chrono::steady_clock::time_point& deadline,
                                    const std::vector<util::process::facts>& scan);

// The scan of the process table for diagnoses that take it only where it
// can change the verdict, taken at most once and shared by every diagnosis
// it is given to.
class TAV_INSTANCE_API lazy_scan {
public:
    // Nothing is scanned until processes() is first called.
    lazy_scan();

    // The processes of scan_processes(), scanned on the first call and kept.
    const std::vector<util::process::facts>& processes();

    // Whether the scan has been taken.
    bool taken() const { return taken_; }

private:
    bool taken_ = false;
    std::vector<util::process::facts> processes_;
};

// As diagnose() above, taking `scan` only where it can change the verdict:
// a server whose recorded master answers the ping with its recorded PID,
// and is the instance's by its own evidence, is running whatever the scan
// finds, so its diagnosis lists only the processes its records and its
// answer name. Every verdict is the one the full diagnosis gives; the
// evidence may lack processes that only the scan finds.
TAV_INSTANCE_API diagnosis diagnose(const upath& root, const std::chrono::steady_clock::time_point& deadline,
                                    lazy_scan& scan);

// Whether the process of `evidence` may be signalled: it is alive, the
// calling user may signal it, and it is the instance's, or, with `force`,
// in doubt. A process proven not to be the instance's never may.
TAV_INSTANCE_API bool may_signal(const process_evidence& evidence, bool force);

// Writes the exact start record of the run for the master `pid`, which the
// master PID record of the instance at `root` must name: this boot, the
// master's start in clock ticks since boot, the identity (device and inode)
// of the root folder and the size and modification time of that record
// file, so that later diagnoses know the master without any clock, and a
// copy of the instance or a record written anew finds no start record.
// Throws std::system_error when the record names another process, the
// process is gone or the file cannot be written.
TAV_INSTANCE_API void record_master_start(const upath& root, long pid);

// Removes the start record of the instance at `root` before a launch: one
// left by a run that ended without the tools describes no process of the
// new run. A regular file or a link (the link itself) is removed and true
// returned; false when there is none; anything else at the name is kept and
// std::system_error thrown, as it is when the removal fails.
TAV_INSTANCE_API bool remove_start_record(const upath& root);

// The outcome of sending the stop command.
struct stop_outcome {
    bool answered = false;  // whether the server answered in time
    int status = -1;        // the status number it answered
    std::string text;       // the rest of its answer, trimmed
    std::string error;      // why no answer came
};

// Sends the stop command to the recorded control endpoint and waits for the
// answer until `deadline`. Never throws for a network failure.
TAV_INSTANCE_API stop_outcome request_stop(const diagnosis& d, const std::chrono::steady_clock::time_point& deadline);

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

// What the stop ladder did.
struct ladder_outcome {
    bool stop_sent = false;     // whether the stop command was sent (the instance's master serves the endpoint)
    stop_outcome reply;         // the answer to it
    bool stopped = false;       // whether the server exited by the stop command
    diagnosis after;            // the diagnosis after the stop command
    recovery_plan plan;         // the kill planned when it did not exit
    recovery_outcome recovery;  // what the kill did
};

// The stop ladder: sends the stop command when the recorded endpoint is
// served by the instance's own master (it answered the ping with its PID, or
// it holds the socket that listens there), waits for the master
// to exit until `deadline`, and otherwise kills what a fresh diagnosis
// attributes to the instance and deletes the files of its run.
TAV_INSTANCE_API ladder_outcome stop_ladder(const diagnosis& d, bool force,
                                            const std::chrono::steady_clock::time_point& deadline);

// As stop_ladder() above, reporting the stop command, each signal and each
// file deleted or kept to `observer` as it happens.
TAV_INSTANCE_API ladder_outcome stop_ladder(const diagnosis& d, bool force,
                                            const std::chrono::steady_clock::time_point& deadline,
                                            const recovery_observer& observer);

// Waits until every process in `pids` has ended or `deadline` passes;
// returns those still running.
TAV_INSTANCE_API std::vector<long> wait_for_exit(const std::vector<long>& pids,
                                                 const std::chrono::steady_clock::time_point& deadline);

}  // namespace instance
}  // namespace tav

#endif
