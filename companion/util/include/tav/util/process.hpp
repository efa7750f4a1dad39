// Process facilities: the name of a running process and the evidence of
// whose it is (start time, working folder, user, command line), forced
// termination and waiting for a process to end. Processes are found in
// /proc.
//
// Thread rules: every function may be called from any thread.
//
// A process ID of 0 or below never names a process: name() returns empty
// for it and kill() refuses it, since kill(2) with 0 or a negative ID
// signals whole process groups.
#ifndef TAV_UTIL_PROCESS_HPP
#define TAV_UTIL_PROCESS_HPP

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional.hpp>

#include <tav/util/export.hpp>

namespace tav {
namespace util {
namespace process {

// The largest process ID Linux hands out on a 64-bit system (the upper limit
// of kernel.pid_max). A number above it names no process.
constexpr long largest_pid = 4194304;

// The name of the process with that ID (its task name, as /proc/PID/comm
// gives it, at most 15 bytes), empty when no such process runs: a zombie
// (ended, not yet reaped) counts as gone, as it does for wait_for_exit. Throws
// std::system_error when the process exists but cannot be examined.
TAV_UTIL_API boost::optional<std::u16string> name(const long& pid);

// Terminates the process forcibly (SIGKILL) and returns without waiting.
// Throws std::invalid_argument for an ID of 0 or below or above the largest
// process ID, and std::system_error when the signal cannot be sent (a
// process that is already gone is not an error).
TAV_UTIL_API void kill(const long& pid);

// Terminates the process forcibly (SIGKILL) only if `still_it()`, called
// after the process has been pinned (through a process descriptor where the
// kernel has one), returns true: a process that ends and whose ID is reused
// between the check and the signal is not signalled. Returns whether the
// signal was sent (false also when the process is already gone). Throws as
// kill() does.
TAV_UTIL_API bool kill_checked(const long& pid, const std::function<bool()>& still_it);

// Returns once no running process has that ID; a zombie counts as exited.
// No time limit.
TAV_UTIL_API void wait_for_exit(const long& pid);

// Waits until no running process has that ID or the deadline passes, and
// returns whether the process is gone; it has a name of its own so that
// `&wait_for_exit` names exactly one function. Waits on a process
// descriptor where the kernel offers one, and polls otherwise.
TAV_UTIL_API bool wait_for_exit_until(const long& pid, const std::chrono::steady_clock::time_point& deadline);

// When the process started, on the system clock (to the kernel's clock
// tick), empty when no such process runs or its start cannot be read.
TAV_UTIL_API boost::optional<std::chrono::system_clock::time_point> start_time(const long& pid);

// The process's working folder as the system spells it (native bytes),
// empty when it cannot be read (no such process, or no permission).
TAV_UTIL_API boost::optional<std::string> working_folder(const long& pid);

// The process's command line, one argument per element (native bytes),
// empty when it cannot be read.
TAV_UTIL_API boost::optional<std::vector<std::string>> command_line(const long& pid);

// The real user ID of the process, empty when it cannot be read.
TAV_UTIL_API boost::optional<unsigned> user(const long& pid);


// A folder that a process names, by its working folder or an argument.
struct named_folder {
    unsigned long long device = 0;  // the folder's file system
    unsigned long long inode = 0;   // the folder's inode there
    std::string path;               // the folder as the process's view spells it
    bool working = false;           // its working folder or one above it, not an argument
};

// What the system tells about one process. Every item is read through one
// descriptor of the process's /proc folder, so that all of them describe the
// same process: if it ends and its ID is handed to another while they are
// read, the reads fail rather than mix the two.
struct facts {
    long pid = 0;                    // the ID asked for
    bool alive = false;              // a process that has not ended has the ID
    int error = 0;                   // errno when it has the ID but cannot be examined
    std::string name;                // its task name (at most 15 bytes)
    char state = 0;                  // its state letter ('R', 'S', 'D', 'T' stopped by a signal, 't' by a tracer, ...), 0 when unread
    long parent = 0;                 // its parent's ID
    boost::optional<unsigned long long> start_ticks;  // its start, in clock ticks since boot
    boost::optional<std::chrono::system_clock::time_point> started;  // that start on the system clock
    boost::optional<std::string> working_folder;      // its working folder, when readable
    boost::optional<std::vector<std::string>> command_line;  // its arguments, when readable
    boost::optional<unsigned> real_user;   // its real user ID
    boost::optional<unsigned> saved_user;  // its saved set-user-ID
    // Its working folder and every folder above it (working), then every
    // argument that names a folder, resolved against its own working folder.
    std::vector<named_folder> folders;
};

// Reads the facts of process `pid`; never throws for a process that is gone
// or cannot be examined (alive and error tell).
TAV_UTIL_API facts read_facts(const long& pid);

// As read_facts(), through `dir`, a descriptor of the process's /proc
// folder that the caller opened and holds, so that these facts and whatever
// else the caller reads through it describe the same process. The walk up
// from the working folder ends at the folder with device `stop_device` and
// inode `stop_inode` when it meets it, and lists nothing above it (0 and 0
// walk to the top). `status` receives the text of its status file as read
// with the rest, empty when it could not be read.
TAV_UTIL_API facts read_facts_at(int dir, const long& pid, unsigned long long stop_device,
                                 unsigned long long stop_inode, std::string& status);

// As the read_facts_at() above; `stat` also receives the text of the stat
// file the facts were read from, empty when it could not be read.
TAV_UTIL_API facts read_facts_at(int dir, const long& pid, unsigned long long stop_device,
                                 unsigned long long stop_inode, std::string& status, std::string& stat);

// The few facts that tell which folders a process names, cheaply and by
// their spelling only (device and inode 0): its working folder (without the
// folders above it) and its arguments, relative ones joined to that folder,
// with `name` taken as its name. For scanning many processes; read_facts()
// gives the whole evidence.
TAV_UTIL_API facts read_folder_facts(const long& pid, const std::string& name);

// The live processes whose task name is one of `names`, with that name,
// from one pass over /proc.
TAV_UTIL_API std::vector<std::pair<long, std::string>> find_by_name(const std::vector<std::string>& names);

// This boot's identity (the kernel's random boot ID), empty when unknown.
TAV_UTIL_API std::string boot_id();

// Whether the calling process may send a signal to a process of these
// users: it is root, or its real or effective user ID is the target's real
// or saved one.
TAV_UTIL_API bool may_signal_users(const boost::optional<unsigned>& real_user,
                                   const boost::optional<unsigned>& saved_user);

// Reads the whole of a small file of a process's /proc folder through the
// folder's descriptor `dir`: `leaf` opened below it, or `dir` itself (an
// open file) when `leaf` is empty. A short read ends the file, since a /proc
// file hands over what it holds in one read when it fits; reading also
// stops once more than `limit` bytes are in. Returns false, with errno set,
// when the file cannot be opened or read.
TAV_UTIL_API bool read_proc_file_at(int dir, const char* leaf, std::string& content, std::size_t limit = 1 << 20);

// The fields of a /proc/PID/stat line after the process's name, which may
// itself hold spaces and parentheses: [0] is the state (field 3), [1] the
// parent (field 4), [19] the start in clock ticks (field 22); at most 20
// are taken. Empty when the line has no closing parenthesis.
TAV_UTIL_API std::vector<std::string> stat_fields(const std::string& stat);

// The lexically normal form of `path`, joined to the folder `base` first
// when it is relative: empty and "." parts left out, each ".." taking away
// the part before it (none above "/"), so always absolute. This is how a
// process's relative argument reads against its working folder, without
// asking the file system.
TAV_UTIL_API std::string lexically_joined(const std::string& base, const std::string& path);

}  // namespace process
}  // namespace util
}  // namespace tav

#endif
