// Time bounds in tests that hold on a loaded machine. Durations are kept as
// whole milliseconds, so that a failed bound prints numbers ("1260 vs
// 10000") rather than the raw bytes gtest shows for a std::chrono duration.
//
// A step that must not hang is bounded by hang_ms: a hang lasts minutes,
// while a quick step on a machine busy with other builds and tests may take
// a second or more. A step that must end near a deadline is bounded below by
// the deadline and above by the deadline plus load_slack_ms.
#ifndef QOZEL_TESTS_SUPPORT_ELAPSED_HPP
#define QOZEL_TESTS_SUPPORT_ELAPSED_HPP

#include <chrono>

namespace qozel_test {

// Longer than any step of the tests takes on a busy machine, far shorter
// than a hang.
constexpr long long hang_ms = 30000;

// What a loaded machine may add to a wait that ends at a deadline.
constexpr long long load_slack_ms = 10000;

// Milliseconds since a point of the steady clock.
class Stopwatch {
public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}

    // The whole milliseconds since construction or the last restart.
    long long ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
            .count();
    }

    void restart() { start_ = std::chrono::steady_clock::now(); }

private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace qozel_test

#endif
