// The server's records as the Controller holds them: the control endpoint
// and the master PID, each read on its own.
#include <tav/instance/Controller.hpp>

#include <tav/config/records.hpp>

namespace tav {
namespace instance {

void Controller::read_pid_endpoint_files() {
    // Each record is read on its own; one that is missing, half written or
    // malformed leaves what was held before.
    try {
        control_endpoint = config::read_control_endpoint(settings_);
    } catch (...) {
    }
    try {
        master_pid = config::read_master_pid(settings_);
    } catch (...) {
    }
}

}  // namespace instance
}  // namespace tav
