// The writer of one instance's audit record that keeps the record open
// between its lines, so that the lines of one recovery cost one write each
// instead of an open, a lock and several looks at the file apiece.
//
// Each line is appended as append_audit() appends it (audit.hpp): the record
// made with mode 0640, a link or anything but a regular file refused, the
// record rotated past audit_record_limit under its advisory lock, a short
// write completed, and a line that another writer left without its line
// feed ended first.
//
// Thread rules: one object per writer, used on one thread.
#ifndef TAV_INSTANCE_SRC_AUDIT_APPENDER_HPP
#define TAV_INSTANCE_SRC_AUDIT_APPENDER_HPP

#include <sys/types.h>

#include <string>

#include <tav/instance/types.hpp>
#include <tav/util/unique_fd.hpp>

namespace tav {
namespace instance {
namespace detail {

class audit_appender {
public:
    // Opens nothing yet: the record of the instance at `root` is opened by
    // the first line.
    explicit audit_appender(const upath& root);

    // Appends `line` (a whole line with its line feed). Throws
    // std::system_error naming the file when it cannot be written.
    void append(const std::string& line);

private:
    // Opens the record for `line`, rotating it first when `line` would take
    // it past its limit; whether the record's lock is held on return.
    bool open_for(const std::string& line);

    std::string path_;
    std::string rotated_;
    tav::util::unique_fd fd_;
    // The record's size after this writer's last line (its last byte that
    // line's line feed); -1 when unknown.
    off_t end_after_own_ = -1;
};

}  // namespace detail
}  // namespace instance
}  // namespace tav

#endif
