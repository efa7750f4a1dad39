// The identity rule for a process that a record, a PID file, the ping or a
// scan of the process table names: the facts about it, read through one
// descriptor of its /proc folder, and the verdict on whether it is the
// instance's (see process_evidence.hpp for the rule in words). Shared by the
// diagnosis, the recovery and Controller::kill.
//
// Thread rules: no state; each call looks at the process table as it is then.
#ifndef TAV_INSTANCE_SRC_PROCESS_IDENTITY_HPP
#define TAV_INSTANCE_SRC_PROCESS_IDENTITY_HPP

#include <chrono>
#include <map>
#include <set>
#include <string>

#include <boost/optional.hpp>

#include <tav/instance/diagnosis.hpp>
#include <tav/instance/types.hpp>
#include <tav/util/process.hpp>

#include "process_facts.hpp"
#include "start_record_format.hpp"

namespace tav {
namespace instance {
namespace detail {

// How much later than its file a process may seem to have started and still
// count as the one the file names: the start time is read to the kernel's
// clock tick and placed on the system clock as it is now, which drifts from
// the clock that stamped the file by whatever adjustment came in between.
constexpr std::chrono::seconds start_tolerance{1};

// When the file at `path` was last written (the link itself, not followed),
// empty when it cannot be examined.
boost::optional<std::chrono::system_clock::time_point> last_written(const upath& path);

// A duration for messages, rounded to its unit: "850 ms", "12 s", "5 min",
// "2 h", "3 days".
std::string duration_text(std::chrono::system_clock::duration d);

// The cgroup that the service manager gives the unit of the instance whose
// root is `real_root` (an absolute path with no link in it): the template
// unit's instance for that path, escaped as the service manager escapes a
// path, in the system slice.
std::string unit_cgroup_of(const std::string& real_root);

// Everything the verdict on one process depends on besides its own facts.
struct judge_context {
    upath root;                            // the instance root
    unsigned long long root_device = 0;    // the root folder's identity
    unsigned long long root_inode = 0;
    bool root_known = false;               // whether the root could be examined
    std::string root_path;                 // the root as given, when absolute
    std::string root_real_path;            // the root resolved, empty when unknown
    boost::optional<start_record> start;   // the applicable start record
    std::string boot;                      // this boot's identity
    long answered_ping = 0;                // the (host) ID of the master that answered the ping with the recorded ID on the recorded endpoint
    std::string unit_cgroup;               // the cgroup of the instance's unit (empty when the root is unknown)
    // How long a process on its way out is waited for before it is judged
    // again; never beyond the caller's deadline.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    long instance_master = 0;              // a master judged the instance's, whose children are too
    mutable std::map<unsigned, std::string> user_names;  // the user names looked up so far
};

// The context for the instance at `root` whose master PID record is
// `master_pid_file`.
judge_context make_context(const upath& root, const upath& master_pid_file);

// Whether one of the process's folders is the root of `context`: by
// identity, or for facts that only spell their folders (a scan's), by
// spelling and, failing that, by the identity the process's folders have
// as it sees them.
bool names_root(const util::process::facts& f, const judge_context& context);

// Whether one of the process's folders is the root of `context` by identity
// or by its spelling alone.
bool names_root_by_spelling(const util::process::facts& f, const judge_context& context);

// What is known of one folder a process names, besides its identity.
struct folder_finding {
    bool reached = true;           // it was reached as the process sees it (the same device and inode)
    bool instance = false;         // it holds an instance
    bool records_name_it = false;  // that instance's records name the process
};

// Everything the verdict on one process rests on, as plain values.
struct judge_input {
    process_facts process;        // what the system tells about it
    std::string role;             // "master", "worker" or "logger"
    upath record;                 // the file that named it, empty when found by ping or scan
    std::string expected_name;    // the name the instance's processes of the role bear
    std::string found_by;         // "record", "ping" or "scan"
    boost::optional<std::chrono::system_clock::time_point> record_written;  // when `record` was last written
    std::vector<folder_finding> findings;  // one for each of process.folders
    std::string user_name;        // the name of its real user, empty when unknown
    bool is_self = false;         // it is the calling process
    bool signal_permitted = true; // the calling user may signal it
};

// The facts that judge() needs besides the process's own, read now.
judge_input gather(const process_facts& facts, const std::string& role, const upath& record,
                   const std::string& expected_name, const std::string& found_by, const judge_context& context);

// The verdict on one process from plain facts: reads nothing.
process_evidence judge(const judge_input& input, const judge_context& context);

// The verdict on the process described by `facts`, named by `record` (empty
// when found by ping or scan) in the role `role` ("master", "worker",
// "logger"), whose processes bear `expected_name`.
process_evidence judge(const util::process::facts& facts, const std::string& role, const upath& record,
                       const std::string& expected_name, const std::string& found_by, const judge_context& context);

// The facts of `pid` read now, and judge() on them. A process on its way
// out is waited for briefly (within the context's deadline) and looked at
// again before it is judged.
process_evidence examine(long pid, const std::string& role, const upath& record, const std::string& expected_name,
                         const std::string& found_by, const judge_context& context);

// The expected process name of a role.
const char* expected_name_of(const std::string& role);

}  // namespace detail
}  // namespace instance
}  // namespace tav

#endif
