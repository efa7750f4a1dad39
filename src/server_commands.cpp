// Commands to a running server over the control channel: stop, support
// information, statistics and profiling.
#include <tav/instance/Controller.hpp>

#include <istream>
#include <iterator>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/throw_exception.hpp>

#include <tav/i18n/convert.hpp>
#include <tav/instance/exceptions.hpp>
#include <tav/util/process.hpp>
#include <tav/util/uostream.hpp>

namespace tav {
namespace instance {

namespace {

// How long statistics and profiling commands wait for their reply.
const boost::posix_time::time_duration command_timeout = boost::posix_time::microseconds(5000000);

// The status a reply gets when its first line holds no number.
const int unreadable_status = -1;

// Reply rule A: the status number, which must be there (std::ios_base::failure
// otherwise), then every byte left in the buffer, unchanged.
boost::tuple<int, std::string> read_status_and_rest(boost::asio::streambuf& buffer) {
    std::istream reply(&buffer);
    reply.exceptions(std::ios_base::failbit | std::ios_base::badbit);
    int status = 0;
    reply >> status;
    std::string text(std::istreambuf_iterator<char>(&buffer), std::istreambuf_iterator<char>{});
    return boost::make_tuple(status, text);
}

// Reply rule B, first part: the status number (unreadable_status when the
// first line holds none, which leaves the stream failed so that nothing
// more is read), then the rest of the first line is dropped.
int read_status_line(std::istream& reply) {
    int status = 0;
    if (!(reply >> status)) return unreadable_status;
    std::string rest;
    std::getline(reply, rest);
    return status;
}

// "verb arg1 arg2...\n": one space before each argument, no quoting.
std::string command_line(std::string verb, const std::vector<std::string>& args) {
    for (const auto& arg : args) verb += " " + arg;
    return verb + "\n";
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
    const boost::tuple<int, std::string> result = read_status_and_rest(reply_buffer_);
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
    return read_status_and_rest(reply_buffer_);
}

boost::tuple<int, std::string> Controller::statistics(const std::vector<std::string>& args) {
    read_pid_endpoint_files();
    if (!control_endpoint) BOOST_THROW_EXCEPTION(instance_is_stopped_error());
    if (!is_connected()) connect();
    send_command(command_line("statistics", args));
    timed_wait_for_reply(command_timeout);

    std::istream reply(&reply_buffer_);
    const int status = read_status_line(reply);
    std::string text;
    std::getline(reply, text);
    return boost::make_tuple(status, text);
}

int Controller::profile(bool on, const std::vector<std::string>& args, std::string& first,
                        std::string& second) {
    read_pid_endpoint_files();
    if (!control_endpoint) BOOST_THROW_EXCEPTION(instance_is_stopped_error());
    if (!is_connected()) connect();
    send_command(command_line(on ? "profile on" : "profile off", args));
    timed_wait_for_reply(command_timeout);

    std::istream reply(&reply_buffer_);
    const int status = read_status_line(reply);
    std::getline(reply, first);
    std::getline(reply, second);
    return status;
}

int Controller::profile_status(std::string& first, std::string& second) {
    read_pid_endpoint_files();
    if (!control_endpoint) BOOST_THROW_EXCEPTION(instance_is_stopped_error());
    if (!is_connected()) connect();
    send_command("profile\n");
    timed_wait_for_reply(command_timeout);

    std::istream reply(&reply_buffer_);
    const int status = read_status_line(reply);
    std::getline(reply, first);
    std::getline(reply, second);
    return status;
}

}  // namespace instance
}  // namespace tav
