// The facts about one process that the identity rule needs beyond what the
// utility library reads: whether it is hidden from this caller, whether its
// thread-group leader has ended while other threads run, whether it is on
// its way out, which mount and PID namespaces it lives in, and its cgroup.
// Plain values: the judge takes them as they are and reads nothing itself.
//
// Thread rules: no state; each call looks at the process table as it is then.
#ifndef TAV_INSTANCE_SRC_PROCESS_FACTS_HPP
#define TAV_INSTANCE_SRC_PROCESS_FACTS_HPP

#include <string>
#include <vector>

#include <tav/util/process.hpp>

namespace tav {
namespace instance {
namespace detail {

// Everything the system tells about one process.
struct process_facts : util::process::facts {
    // The kernel's table has the ID (getpgid succeeds) but this caller sees
    // no /proc entry for it (a /proc mounted with hidepid, or another PID
    // namespace's /proc).
    bool hidden = false;
    // Its thread-group leader has ended (state Z) while other threads of it
    // still run: the process lives.
    bool zombie_leader = false;
    unsigned threads = 0;  // its threads, as its status says (0 when unread)
    // It is on its way out: the kernel marks it exiting (from the start of
    // its exit, while its working folder and command line go, until it is
    // a zombie).
    bool exiting = false;
    // It lives in another mount namespace than this tool, so a path it
    // names means what it means in its own view of the file systems.
    bool other_mount_namespace = false;
    // Some of its arguments could not be resolved in its own view, so what
    // they name is not known.
    bool unresolved_arguments = false;
    // Its IDs from the outermost PID namespace (this tool's when it sees the
    // process) to its own innermost one (NSpid of its status); one element
    // when it lives in the tool's namespace, empty when unread.
    std::vector<long> namespace_pids;
    // Its cgroup on the unified hierarchy ("/system.slice/..."), empty when
    // unread.
    std::string cgroup;
    // How this tool reaches each of `folders` (parallel to it): the path to
    // open, which is the folder's own spelling when the process shares the
    // tool's mount namespace and a path through its /proc root otherwise.
    std::vector<std::string> reach;
};

// Reads the facts of process `pid`; never throws. The walk up from its
// working folder ends at the folder with device `stop_device` and inode
// `stop_inode` (the root being judged) when it meets it: what lies above
// that folder cannot change a verdict about it.
process_facts read_process_facts(long pid, unsigned long long stop_device = 0, unsigned long long stop_inode = 0);

// Whether process `pid`, living in another mount namespace than this tool,
// names the folder with this device and inode as it sees it: its working
// folder or one above it, or one of its arguments resolved inside its own
// root (against its working folder when relative). For a scan that found no
// match by spelling, which in another mount namespace may name the same
// folder otherwise. False for a process in the tool's namespace (its
// spelling is the tool's) and when it cannot tell.
bool names_folder_by_identity(long pid, unsigned long long device, unsigned long long inode);

// The facts of a process known only by the utility library's reading
// (with no further facts: the same view, nothing hidden).
process_facts from_util_facts(const util::process::facts& f);

}  // namespace detail
}  // namespace instance
}  // namespace tav

#endif
