// Commands to a running server over the control channel: stop, support
// information, statistics and profiling.
#include <tav/instance/Controller.hpp>

#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/throw_exception.hpp>

#include <tav/i18n/convert.hpp>
#include <tav/instance/exceptions.hpp>
#include <tav/util/process.hpp>
#include <tav/util/uostream.hpp>

#include "reply_parsing.hpp"

namespace tav {
namespace instance {

namespace {

// "verb arg1 arg2...\n": one space before each argument, no quoting.
std::string command_line(std::string verb, const std::vector<std::string>& args) {
    for (const auto& arg : args) verb += " " + arg;
    return verb + "\n";
}

// A command is one line: an argument holding a line feed, a carriage return
// or a NUL would end it early and make the rest a command of its own. Such
// an argument is refused before anything is read or sent.
void check_arguments(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
            BOOST_THROW_EXCEPTION(std::invalid_argument(
                "A command argument holds a line feed, carriage return or NUL character, which would end the "
                "command line; nothing was sent."));
        }
    }
}

}  // namespace

boost::tuple<int, std::string> Controller::stop(
    const boost::optional<boost::posix_time::time_duration>& timeout) {
    if (!is_connected()) connect();
    send_command(stop_command_);
    if (timeout) {
        util::write_line(progress_, u"waiting for stop... (timeout = " +
                                        i18n::ascii_to_ustring(boost::posix_time::to_simple_string(*timeout)) +
                                        u")");
        timed_wait_for_reply(*timeout);
    } else {
        util::write_line(progress_, u"waiting for stop... (no timeout)");
        wait_for_reply();
    }
    const boost::tuple<int, std::string> result = detail::parse_status_and_rest(reply_buffer_);
    disconnect();
    // Without a recorded master there is no process to wait for.
    if (master_pid) util::process::wait_for_exit(static_cast<long>(*master_pid));
    return result;
}

boost::tuple<int, std::string> Controller::support_info(
    const boost::optional<boost::posix_time::time_duration>& timeout) {
    read_pid_endpoint_files();
    if (!is_connected()) connect();
    send_command(support_info_command_);
    if (timeout) {
        util::write_line(progress_, u"waiting for response from the server.. (timeout = " +
                                        i18n::ascii_to_ustring(boost::posix_time::to_simple_string(*timeout)) +
                                        u")");
        timed_wait_for_reply(*timeout);
    } else {
        util::write_line(progress_, u"waiting for response from the server.. (no timeout)");
        wait_for_reply();
    }
    return detail::parse_status_and_rest(reply_buffer_);
}

boost::tuple<int, std::string> Controller::statistics(const std::vector<std::string>& args) {
    check_arguments(args);
    read_pid_endpoint_files();
    if (!control_endpoint) BOOST_THROW_EXCEPTION(instance_is_stopped_error());
    if (!is_connected()) connect();
    send_command(command_line("statistics", args));
    timed_wait_for_reply(default_timeout);

    return detail::parse_status_and_line(reply_buffer_);
}

int Controller::profile(bool on, const std::vector<std::string>& args, std::string& first,
                        std::string& second) {
    check_arguments(args);
    read_pid_endpoint_files();
    if (!control_endpoint) BOOST_THROW_EXCEPTION(instance_is_stopped_error());
    if (!is_connected()) connect();
    send_command(command_line(on ? "profile on" : "profile off", args));
    timed_wait_for_reply(default_timeout);

    return detail::parse_status_and_two_lines(reply_buffer_, first, second);
}

int Controller::profile_status(std::string& first, std::string& second) {
    read_pid_endpoint_files();
    if (!control_endpoint) BOOST_THROW_EXCEPTION(instance_is_stopped_error());
    if (!is_connected()) connect();
    send_command("profile\n");
    timed_wait_for_reply(default_timeout);

    return detail::parse_status_and_two_lines(reply_buffer_, first, second);
}

}  // namespace instance
}  // namespace tav
