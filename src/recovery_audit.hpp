// The audit lines of a recovery that a library caller runs through the
// Controller (kill, kill_if, purge): a "begun" line, a "step" line for each
// signal and each record deleted or kept, as it happens, and an "end" line
// with the outcome, in the instance's audit record (audit.hpp). Socket files
// deleted one after another share one line ("deleted N socket files"),
// written before the next line: a purge of thousands of them stays one
// line, not thousands. A line that cannot be written is left out and
// changes nothing else: the recovery goes on. The record is opened once for
// all the lines of the recovery, and what a run cannot change (the caller's
// login UID and user names, the program's name) is looked up once per
// process.
//
// Thread rules: one object per recovery, used on one thread.
#ifndef TAV_INSTANCE_SRC_RECOVERY_AUDIT_HPP
#define TAV_INSTANCE_SRC_RECOVERY_AUDIT_HPP

#include <chrono>
#include <string>

#include <tav/instance/audit.hpp>
#include <tav/instance/diagnosis.hpp>

#include "audit_appender.hpp"

namespace tav {
namespace instance {
namespace detail {

class recovery_audit {
public:
    // Writes the "begun" line of the action `action` ("kill", "purge") on
    // the instance at `root`, with the calling program as the tool.
    recovery_audit(const upath& root, const std::string& action);

    // Writes the "step" line of `step` and keeps it for the end line.
    void step(const recovery_step& step);

    // Writes the "end" line with `outcome` ("done", "failed") and `note`.
    void end(const std::string& outcome, const std::string& note);

    // Writes a "failed" end line when end() was not called.
    ~recovery_audit();

private:
    void write(const std::string& phase, const std::string& note);
    void flush_sockets();

    upath root_;
    audit_appender record_;  // the record, kept open between the lines
    audit_event event_;
    std::chrono::steady_clock::time_point started_;
    bool ended_ = false;
    std::size_t sockets_ = 0;  // socket files deleted since the last line
};

}  // namespace detail
}  // namespace instance
}  // namespace tav

#endif
