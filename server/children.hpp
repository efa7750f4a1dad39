// The master's child processes: workers and the log rotation process. In
// this stand-in they do no work; they exist under their process names, with
// their PID files, so that the tools' process checks, kill and purge have
// real processes to act on.
//
// Thread rules: called from the master's one thread.
#ifndef ZEL_STANDIN_CHILDREN_HPP
#define ZEL_STANDIN_CHILDREN_HPP

#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>

namespace standin {

// Forks a process that takes the task name `name` (at most 15 bytes) and
// sleeps until a signal ends it. With `die_with_master` the kernel ends it
// with SIGTERM when the master dies; without, it outlives the master (as the
// workers of a crashed server do). Returns the child's PID; throws
// std::system_error when the fork fails.
pid_t spawn_idle_child(const std::string& name, bool die_with_master);

// The master's view of its children.
class children {
public:
    void add(pid_t pid) { live_.insert(pid); }

    // Reaps every child that has exited, without waiting; returns how many.
    int reap();

    // Sends SIGTERM to every live child, waits up to `grace` for them, then
    // kills the rest with SIGKILL and reaps them.
    void end_all(std::chrono::milliseconds grace);

    const std::set<pid_t>& live() const { return live_; }

private:
    std::set<pid_t> live_;
};

}  // namespace standin

#endif
