// The run's deadline: --timeout values in seconds, the one deadline of a
// run, and the time left until it as the library's timed waits take it.
//
// Thread rules: pure functions and a constant.
#ifndef ZEL_TOOLS_TIMEOUTS_HPP
#define ZEL_TOOLS_TIMEOUTS_HPP

#include <chrono>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <tav/instance/Controller.hpp>

namespace zel {

// Whether a --timeout value in seconds (fractions allowed) is usable: finite,
// 0 or more, and not absurdly large.
bool valid_timeout(double seconds);

// A valid --timeout value as a duration.
boost::posix_time::time_duration seconds_to_duration(double seconds);

// The one deadline of a tool's run: `seconds` (a valid --timeout) from now.
std::chrono::steady_clock::time_point deadline_after(double seconds);

// The library's default wait (Controller::default_timeout) for the lock and
// a ping, as a duration to cap a tool's own deadline with.
const std::chrono::steady_clock::duration library_wait =
    std::chrono::microseconds(tav::instance::Controller::default_timeout.total_microseconds());

// The time left until `deadline`, at most `cap` and never below zero, as a
// duration for the library's timed waits.
boost::posix_time::time_duration time_left(const std::chrono::steady_clock::time_point& deadline,
                                           std::chrono::steady_clock::duration cap);

}  // namespace zel

#endif
