// The orderly stop of an instance's server, shared by zel-stop and
// zel-restart: the stop command and the wait for the master's exit.
//
// Thread rules: the tools are single-threaded; nothing here keeps state.
#ifndef ZEL_TOOLS_STOP_SERVER_HPP
#define ZEL_TOOLS_STOP_SERVER_HPP

#include <chrono>
#include <string>

#include <tav/instance/diagnosis.hpp>

#include "json.hpp"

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

}  // namespace zel

#endif
