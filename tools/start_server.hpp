// The start of an instance's server, shared by zel-start and zel-restart:
// the launch detached from the terminal and the wait for its first answer.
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
