// The state of one instance with the evidence for it and the remedy, worked
// out without changing anything and without needing a loadable
// configuration, and the recovery steps that act on exactly what such a
// diagnosis attributes to the instance: stopping its server, terminating its
// processes, deleting the files of its run, and waiting for them to end.
//
// The identity rule: a process is the one its record names only if it bears
// the expected name, it started no later than the record was last written
// (a younger process has reused the ID), and neither its working folder nor
// its command line shows that it belongs to another folder (when they can be
// read). A server started in its root with the root as its argument always
// satisfies it.
//
// Thread rules: the functions keep no state and may be called from any
// thread; a diagnosis is a plain value. Each function bounds its network
// waits by the deadline it is given, and runs an I/O service of its own.
#ifndef TAV_INSTANCE_DIAGNOSIS_HPP
#define TAV_INSTANCE_DIAGNOSIS_HPP

#include <chrono>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include <tav/instance/export.hpp>
#include <tav/instance/types.hpp>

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
    unreadable        // the instance cannot be read (permissions)
};

// The state's stable name: "running", "stopped", "crashed", "wedged",
// "impostor", "busy", "foreign_host", "not_an_instance", "unreadable".
TAV_INSTANCE_API const char* state_name(instance_state state);

// The exit code of a status query in that state: 0 running, 1 crashed,
// 3 stopped, 4 every other state.
TAV_INSTANCE_API int status_exit_code(instance_state state);

// The evidence about one process that a record or PID file names.
struct process_evidence {
    std::string role;           // "master", "worker" or "logger"
    long pid = 0;               // the process ID the file holds
    upath record;               // the file that named it
    std::string expected_name;  // the name the instance's process bears
    boost::optional<std::string> name;  // the name of the live process with that ID
    bool alive = false;                 // whether a process has that ID
    // When the process started and when its file was last written.
    boost::optional<std::chrono::system_clock::time_point> started;
    boost::optional<std::chrono::system_clock::time_point> record_written;
    boost::optional<upath> working_folder;     // where it runs, when readable
    boost::optional<unsigned> user;            // its real user ID, when readable
    boost::optional<std::string> user_name;    // that user's name, when known
    bool names_root = false;  // its working folder or command line names this root
    bool reused = false;      // it started after its file was written
    bool elsewhere = false;   // its working folder or command line names another folder
    bool belongs = false;     // the verdict: it is the instance's process
    std::string reason;       // the verdict in words ("the instance's", "not the instance's: ...")
};

// A file of the server's run that a purge deletes.
struct run_file {
    upath path;        // the file
    std::string what;  // what it is ("master PID record", "socket file", ...)
};

// Everything diagnose() found out about one instance.
struct diagnosis {
    upath root;                       // the instance root as given
    instance_state state = instance_state::stopped;  // the state
    std::string summary;              // the state in one sentence
    std::string remedy;               // what to do about it (empty when nothing)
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
    // The lock: the pending operation and its holder, when another process
    // holds the exclusive lock.
    boost::optional<std::string> pending_operation;
    boost::optional<long> lock_holder;
    // The HTTP address and the root the server on it serves, when asked.
    boost::optional<std::string> http_address;
    boost::optional<std::string> http_serves;
    bool http_other = false;          // whether that root is another instance's
    std::vector<process_evidence> processes;  // every process a record or PID file names
    std::vector<run_file> files;              // the files a purge deletes
};

// Examines the instance at `root` and returns its state with the evidence;
// changes nothing (no lock, UUID or other file is created) and ends by
// `deadline` (the ping and the HTTP query share it). Never throws for a
// state of the instance; throws std::bad_alloc and the like only.
TAV_INSTANCE_API diagnosis diagnose(const upath& root, const std::chrono::steady_clock::time_point& deadline);

// Whether the process of `evidence` may be signalled: it is the instance's,
// or, with `force`, it only runs in another folder. The PID-reuse and name
// rules are never overridden.
TAV_INSTANCE_API bool may_signal(const process_evidence& evidence, bool force);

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

// Sends SIGKILL to every process of `d` that may_signal() allows (the master
// first), after checking its identity once more at that moment, and reports
// on every process, the refused ones with their reason. With `dry_run`
// nothing is signalled and `signalled` tells what would be.
TAV_INSTANCE_API std::vector<signal_outcome> terminate(const diagnosis& d, bool force, bool dry_run);

// Deletes the files of `d` (links are removed, never followed), and returns
// those deleted; with `dry_run` returns them and deletes nothing. Throws
// std::system_error when one cannot be deleted.
TAV_INSTANCE_API std::vector<run_file> purge_files(const diagnosis& d, bool dry_run);

// Waits until every process in `pids` has ended or `deadline` passes;
// returns those still running.
TAV_INSTANCE_API std::vector<long> wait_for_exit(const std::vector<long>& pids,
                                                 const std::chrono::steady_clock::time_point& deadline);

}  // namespace instance
}  // namespace tav

#endif
