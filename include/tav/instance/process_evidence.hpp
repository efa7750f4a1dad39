// The evidence about one process and the verdict on whether it is the
// instance's, by the identity rule that the diagnosis, the recovery and
// Controller::kill share:
//   - every fact about a process is read through one descriptor of its
//     /proc folder; folders are compared by identity (device and inode) as
//     the process itself sees them;
//   - the instance's: it bears the expected name and runs in the cgroup of
//     the instance's unit, or the exact start record of the run names it,
//     or it names this root (its command line or working folder) and
//     started no later than the file that names it was last written, or it
//     answers the ping with the recorded process ID on the recorded
//     endpoint, or it is a child of the instance's master;
//   - not the instance's, proven: another name, this tool itself, another
//     instance's process by that instance's own records, or an exact start
//     record that differs;
//   - doubtful: anything neither proven nor ruled out (the time rule alone,
//     a folder that cannot be resolved, a process hidden from the caller,
//     evidence that cannot be read).
// A process is found by a record, a PID file, the ping ("found by ping")
// or a scan of the process table for the server's names ("found by scan").
//
// Errors: none; these are plain values.
//
// Thread rules: plain values and functions that keep no state; any thread.
#ifndef TAV_INSTANCE_PROCESS_EVIDENCE_HPP
#define TAV_INSTANCE_PROCESS_EVIDENCE_HPP

#include <chrono>
#include <string>

#include <boost/optional.hpp>

#include <tav/instance/export.hpp>
#include <tav/instance/types.hpp>

namespace tav {
namespace instance {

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

}  // namespace instance
}  // namespace tav

#endif
