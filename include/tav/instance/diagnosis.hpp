// The diagnosis of one instance: its state with the evidence for it and the
// remedy, worked out without changing anything and without needing a
// loadable configuration. The recovery (recovery.hpp), the stop ladder
// (stop_ladder.hpp) and the start record (start_record.hpp) act on exactly
// what a diagnosis attributes to the instance; they are included here.
//
// A recovery in three steps, each a plain value the caller may show or
// check before the next:
//
//     namespace ti = tav::instance;
//     const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
//     const ti::diagnosis d = ti::diagnose(root, deadline);
//     if (d.action == ti::remedy_action::kill) {
//         const ti::recovery_plan plan = ti::plan_recovery(d, ti::recovery_kind::kill, false);
//         const ti::recovery_outcome done = ti::carry_out(d, plan, deadline);
//         // done.signals, done.deleted and done.kept_reason say what was done.
//     }
//
// Errors: the state of an instance, however broken, is a value: diagnose()
// reports it in the diagnosis (`state`, `error`, the records' faults, the
// ping's error) and throws only std::bad_alloc and the like.
//
// Thread rules: the functions keep no state and may be called from any
// thread; a diagnosis is a plain value; a lazy_scan is used by one thread
// at a time. Each diagnosis bounds its network waits by the deadline it is
// given, and runs an I/O service of its own.
#ifndef TAV_INSTANCE_DIAGNOSIS_HPP
#define TAV_INSTANCE_DIAGNOSIS_HPP

#include <chrono>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include <tav/instance/export.hpp>
#include <tav/instance/instance_mutex.hpp>
#include <tav/instance/instance_state.hpp>
#include <tav/instance/process_evidence.hpp>
#include <tav/instance/run_layout.hpp>
#include <tav/instance/types.hpp>
#include <tav/util/process.hpp>

namespace tav {
namespace instance {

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
// and is the instance's by its own evidence on this host, is running
// whatever the scan finds and whatever the other PID files name, so its
// diagnosis lists only that master, and neither the scan nor the PID
// folder is read. Every verdict is the one the full diagnosis gives; the
// evidence may lack every process but the master. When `scan` has been
// taken already, the diagnosis is the full one, with that scan.
TAV_INSTANCE_API diagnosis diagnose(const upath& root, const std::chrono::steady_clock::time_point& deadline,
                                    lazy_scan& scan);

}  // namespace instance
}  // namespace tav

// What acts on a diagnosis, declared in headers of its own.
#include <tav/instance/recovery.hpp>
#include <tav/instance/start_record.hpp>
#include <tav/instance/stop_ladder.hpp>

#endif
