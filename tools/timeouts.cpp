// The run's deadline: --timeout values, the deadline they set and the time
// left until it.
#include "timeouts.hpp"

#include <cmath>

namespace zel {

bool valid_timeout(double seconds) { return std::isfinite(seconds) && seconds >= 0 && seconds <= 1e9; }

boost::posix_time::time_duration seconds_to_duration(double seconds) {
    return boost::posix_time::microseconds(static_cast<long long>(std::llround(seconds * 1e6)));
}

std::chrono::steady_clock::time_point deadline_after(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::microseconds(static_cast<long long>(std::llround(seconds * 1e6)));
}

boost::posix_time::time_duration time_left(const std::chrono::steady_clock::time_point& deadline,
                                           std::chrono::steady_clock::duration cap) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left > cap) left = cap;
    if (left < std::chrono::steady_clock::duration::zero()) left = std::chrono::steady_clock::duration::zero();
    return boost::posix_time::microseconds(std::chrono::duration_cast<std::chrono::microseconds>(left).count());
}

}  // namespace zel
