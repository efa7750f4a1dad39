// The stop command and the stop ladder: the stop command goes to the
// recorded control endpoint only when the instance's own master serves it,
// and what does not exit is killed as the recovery kills.
//
// Errors: a network failure or a peer that does not answer properly comes
// back in stop_outcome (`answered` false, `error` says why), never as an
// exception; the ladder's recovery throws as carry_out() does.
//
// Thread rules: the functions keep no state and may be called from any
// thread; each runs an I/O service of its own and bounds its waits by the
// deadline it is given.
#ifndef TAV_INSTANCE_STOP_LADDER_HPP
#define TAV_INSTANCE_STOP_LADDER_HPP

#include <chrono>
#include <string>

#include <tav/instance/diagnosis.hpp>
#include <tav/instance/export.hpp>
#include <tav/instance/recovery.hpp>

namespace tav {
namespace instance {

// The outcome of sending the stop command.
struct stop_outcome {
    bool answered = false;  // whether the server answered in time
    int status = -1;        // the status number it answered
    std::string text;       // the rest of its answer, trimmed
    std::string error;      // why no answer came
};

// Sends the stop command to the recorded control endpoint and waits for the
// answer until `deadline`. Never throws for a network failure.
TAV_INSTANCE_API stop_outcome request_stop(const diagnosis& d, const std::chrono::steady_clock::time_point& deadline);

// The host's process ID of the master that request_stop() addresses: the
// one that answered the ping (its answer names it by its ID in its own PID
// namespace, which for a server in a namespace of its own is not the host's),
// else the recorded master PID, else none. The ID to wait on and to report.
TAV_INSTANCE_API boost::optional<long> addressed_master(const diagnosis& d);

// What the stop ladder did.
struct ladder_outcome {
    bool stop_sent = false;     // whether the stop command was sent (the instance's master serves the endpoint)
    stop_outcome reply;         // the answer to it
    bool stopped = false;       // whether the server exited by the stop command
    diagnosis after;            // the diagnosis after the stop command
    recovery_plan plan;         // the kill planned when it did not exit
    recovery_outcome recovery;  // what the kill did
};

// The stop ladder: sends the stop command when the recorded endpoint is
// served by the instance's own master (it answered the ping with its PID, or
// it holds the socket that listens there), waits for the master
// to exit until `deadline`, and otherwise kills what a fresh diagnosis
// attributes to the instance and deletes the files of its run.
TAV_INSTANCE_API ladder_outcome stop_ladder(const diagnosis& d, bool force,
                                            const std::chrono::steady_clock::time_point& deadline);

// As stop_ladder() above, reporting the stop command, each signal and each
// file deleted or kept to `observer` as it happens.
TAV_INSTANCE_API ladder_outcome stop_ladder(const diagnosis& d, bool force,
                                            const std::chrono::steady_clock::time_point& deadline,
                                            const recovery_observer& observer);


}  // namespace instance
}  // namespace tav

#endif
