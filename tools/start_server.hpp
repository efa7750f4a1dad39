// The orderly stop and the start of an instance's server, shared by
// zel-stop, zel-start and zel-restart: the stop command and the wait for the
// master's exit; the launch detached from the terminal and the wait for its
// first answer.
//
// Thread rules: the tools are single-threaded; nothing here keeps state.
#ifndef ZEL_TOOLS_START_SERVER_HPP
#define ZEL_TOOLS_START_SERVER_HPP

#include <chrono>
#include <string>

#include <tav/instance/Controller.hpp>
#include <tav/instance/diagnosis.hpp>

#include "common.hpp"

namespace zel {

// Sends the stop command to the running server that `d` describes and waits
// for its master to exit, until `deadline`; `started` is when the tool
// began, for the message. Prints "Server stopped (status N): TEXT"; a stop
// command that gets no answer or a master that has not exited by the
// deadline is reported with `hint` after it. Returns the exit code: done
// only when the server answered status 0 and its master has exited. When
// `report` is given it receives the stop as JSON (see stop_json).
int stop_server(const tav::instance::diagnosis& d, const std::chrono::steady_clock::time_point& started,
                const std::chrono::steady_clock::time_point& deadline, const std::string& hint,
                json::value* report = nullptr);

// The stop command's outcome as JSON: "answered", "status" (null without an
// answer), "text", "error" (null with one) and whether the master exited
// ("exited").
json::value stop_json(const tav::instance::stop_outcome& reply, bool exited);

// Starts the server of the stopped instance `c` (whose exclusive lock the
// caller holds): the server program in a session of its own, the root as
// its working folder and argument, its output appended to the instance's
// log; then pings it until it answers or `deadline` passes (`timeout` is
// the --timeout given, for the message). A server that exits or does not
// answer is terminated with its process group unless `keep`, and the end of
// its log is shown. `fault` (tests only) is given to the stand-in server as
// --fault. Prints "Server started (pid N): TEXT" and the log file; returns
// the exit code. Sets the JSON values "started", "pid" (the master that
// answered), "launched_pid", "answer", "log_file" and "kept" (a server that
// failed was left running).
int start_server(tool& t, tav::instance::Controller& c, const std::chrono::steady_clock::time_point& deadline,
                 double timeout, bool keep, const std::string& fault);

}  // namespace zel

#endif
