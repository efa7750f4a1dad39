// The identity rule for a process that a record or PID file names: the
// evidence about it (name, start time against the file's last change,
// working folder, user, command line) and the verdict on whether it is the
// instance's. Shared by the diagnosis and by Controller::kill.
//
// Thread rules: no state; each call looks at the process table as it is then.
#ifndef TAV_INSTANCE_SRC_PROCESS_IDENTITY_HPP
#define TAV_INSTANCE_SRC_PROCESS_IDENTITY_HPP

#include <chrono>
#include <string>

#include <boost/optional.hpp>

#include <tav/instance/diagnosis.hpp>
#include <tav/instance/types.hpp>

namespace tav {
namespace instance {
namespace detail {

// How much later than its file a process may seem to have started and still
// count as the one the file names: the start time is read to the kernel's
// clock tick and placed on the system clock as it is now, which drifts from
// the clock that stamped the file by whatever adjustment came in between.
constexpr std::chrono::seconds start_tolerance{1};

// When the file at `path` was last written (the link itself, not followed),
// empty when it cannot be examined.
boost::optional<std::chrono::system_clock::time_point> last_written(const upath& path);

// A duration for messages, rounded to its unit: "850 ms", "12 s", "5 min",
// "2 h", "3 days".
std::string duration_text(std::chrono::system_clock::duration d);

// Whether the process `pid` started after the file at `record` was last
// written (beyond start_tolerance); `why` then says so in words. False when
// either time cannot be read.
bool started_after_record(long pid, const upath& record, std::string& why);

// The evidence about process `pid`, named by `record` with the role `role`
// and the expected name, and the verdict for the instance at `root`. When
// `host_matches` is false the process table of this machine says nothing
// about the instance, and the verdict is "not checked".
process_evidence examine_process(long pid, const upath& record, const std::string& role,
                                 const std::string& expected_name, const upath& root, bool host_matches);

}  // namespace detail
}  // namespace instance
}  // namespace tav

#endif
