// The states an instance can be found in and the remedies a diagnosis
// advises, with their stable names and the exit code of a status query.
//
// Errors: none; these are plain values.
//
// Thread rules: plain values and functions that keep no state; any thread.
#ifndef TAV_INSTANCE_INSTANCE_STATE_HPP
#define TAV_INSTANCE_INSTANCE_STATE_HPP

#include <tav/instance/export.hpp>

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


}  // namespace instance
}  // namespace tav

#endif
