// The exception classes whose texts are composed from their arguments.
#include <tav/instance/exceptions.hpp>

#include <boost/lexical_cast.hpp>

namespace tav {
namespace instance {

namespace {

std::string bad_pid_text(unsigned int pid) {
    return "The server returned an unexpected process ID: " + boost::lexical_cast<std::string>(pid) +
           ".\nRun \"zel-which\" to determine which instance is running.\n"
           "Run \"zel-stop --purge\" to delete files from the previous run.";
}

std::string pending_operation_text(const boost::optional<std::string>& pending) {
    std::string text = "Another operation is already pending";
    if (pending) text += ": " + *pending;
    text += ".";
    return text;
}

}  // namespace

ping_bad_pid::ping_bad_pid(unsigned int pid) : ping_error(bad_pid_text(pid)) {}

ping_pending_operation_error::ping_pending_operation_error(
    const boost::optional<std::string>& pending)
    : ping_error(pending_operation_text(pending)), pending_operation(pending) {}

ping_pending_operation_error::ping_pending_operation_error(const boost::optional<std::string>& pending,
                                                           const std::string& what)
    : ping_error(what), pending_operation(pending) {}

}  // namespace instance
}  // namespace tav
