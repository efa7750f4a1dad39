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
#include <functional>
#include <string>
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
// returns whether the process is gone. Waits on a process descriptor where
// the kernel offers one, and polls otherwise.
TAV_UTIL_API bool wait_for_exit(const long& pid, const std::chrono::steady_clock::time_point& deadline);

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

}  // namespace process
}  // namespace util
}  // namespace tav

#endif
