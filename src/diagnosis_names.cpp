// The stable names of a diagnosis's values (states, verdicts, remedies,
// process states) and the exit code of a status query in each state.
#include <tav/instance/instance_state.hpp>
#include <tav/instance/process_evidence.hpp>

#include <string>

namespace tav {
namespace instance {

std::string process_state_text(char state) {
    switch (state) {
    case 0: return "";
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "waiting on the disk";
    case 'T': return "stopped (signal)";
    case 't': return "stopped (tracer)";
    case 'I': return "idle";
    case 'W': return "paging";
    case 'P': return "parked";
    default: return std::string(1, state);
    }
}

const char* state_name(instance_state state) {
    switch (state) {
    case instance_state::running: return "running";
    case instance_state::stopped: return "stopped";
    case instance_state::crashed: return "crashed";
    case instance_state::wedged: return "wedged";
    case instance_state::impostor: return "impostor";
    case instance_state::busy: return "busy";
    case instance_state::foreign_host: return "foreign_host";
    case instance_state::not_an_instance: return "not_an_instance";
    case instance_state::unreadable: return "unreadable";
    case instance_state::unknown: return "unknown";
    }
    return "unknown";
}

int status_exit_code(instance_state state) {
    switch (state) {
    case instance_state::running: return 0;
    case instance_state::crashed: return 1;
    case instance_state::stopped: return 3;
    default: return 4;
    }
}

const char* verdict_name(process_verdict verdict) {
    switch (verdict) {
    case process_verdict::instance: return "instance";
    case process_verdict::other: return "other";
    case process_verdict::doubtful: return "doubtful";
    }
    return "unknown";
}

const char* remedy_name(remedy_action action) {
    switch (action) {
    case remedy_action::none: return "none";
    case remedy_action::start: return "start";
    case remedy_action::wait: return "wait";
    case remedy_action::kill: return "kill";
    case remedy_action::kill_forced: return "kill_forced";
    case remedy_action::purge: return "purge";
    case remedy_action::kill_or_purge: return "kill_or_purge";
    case remedy_action::identify: return "identify";
    case remedy_action::other_address: return "other_address";
    case remedy_action::act_as_owner: return "act_as_owner";
    case remedy_action::check_path: return "check_path";
    case remedy_action::more_time: return "more_time";
    case remedy_action::resume: return "resume";
    }
    return "unknown";
}

}  // namespace instance
}  // namespace tav
