// The exact start record's content: its values, its one line of text, and
// the record that applies to an instance as it is now.
//
// Thread rules: no state; any thread.
#ifndef TAV_INSTANCE_SRC_START_RECORD_FORMAT_HPP
#define TAV_INSTANCE_SRC_START_RECORD_FORMAT_HPP

#include <string>

#include <boost/optional.hpp>

#include <tav/instance/types.hpp>

namespace tav {
namespace instance {
namespace detail {

// The exact start record of a run: the boot, the master's ID and start in
// clock ticks since boot, the identity of the instance root it was written
// for, and the content's mark of the master PID record it was written
// beside (its size and its modification time to the nanosecond, which the
// server sets when it writes the record).
struct start_record {
    std::string boot;
    long pid = 0;
    unsigned long long ticks = 0;
    unsigned long long root_device = 0;
    unsigned long long root_inode = 0;
    unsigned long long record_size = 0;
    long long record_seconds = 0;
    long record_nanoseconds = 0;
};

// The start record's text for these values, one line.
std::string start_record_text(const start_record& r);

// The start record that `text` holds, when it is one.
boost::optional<start_record> parse_start_record(const std::string& text);

// The start record in `root`, when there is one that can be read, was
// written for this very folder (its device and inode) and describes the
// master PID record file at `master_pid_file` as it is now (its size and
// modification time): a hard-link or a crafted copy of the instance, or a
// record written anew by a server started by other means, finds none.
boost::optional<start_record> applicable_start_record(const upath& root, const upath& master_pid_file);

}  // namespace detail
}  // namespace instance
}  // namespace tav

#endif
