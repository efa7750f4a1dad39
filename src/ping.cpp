// ping: whether the instance's server runs and answers, or in which state
// that a person must resolve the instance is.
#include <tav/instance/Controller.hpp>

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/throw_exception.hpp>

#include <tav/i18n/convert.hpp>
#include <tav/instance/exceptions.hpp>
#include <tav/util/process.hpp>
#include <tav/util/uostream.hpp>

#include "reply_parsing.hpp"
#include "throw.hpp"

namespace tav {
namespace instance {

namespace {

typedef unsigned int pid_type;

// Whether a process with that ID exists and bears the server master
// process name.
bool is_pid_zel(const pid_type& pid) {
    boost::optional<std::u16string> name;
    try {
        name = util::process::name(static_cast<long>(pid));
    } catch (...) {
        BOOST_THROW_EXCEPTION(pid_lookup_error(
            "Unable to determine if the server is running.\nPlease try again with elevated privileges."));
    }
    if (!name) return false;
    return *name == i18n::utf8_to_ustring("zel_master_app");
}

// The answer that the server is not running.
boost::tuple<bool, boost::optional<std::string>> not_running() {
    return boost::tuple<bool, boost::optional<std::string>>(false, boost::optional<std::string>());
}

}  // namespace

boost::tuple<bool, boost::optional<std::string>> Controller::ping() {
    return ping_within(default_timeout);
}

boost::tuple<bool, boost::optional<std::string>> Controller::ping_within(const boost::posix_time::time_duration& timeout) {
    read_pid_endpoint_files();
    if (!control_endpoint) {
        if (master_pid)
            BOOST_THROW_EXCEPTION(ping_pid_without_endpoint_error(
                "The main PID file exists, but the control endpoint file is missing.\n"
                "Run \"zel-stop (--kill | --purge)\" to forcibly terminate the\n"
                "server and/or delete files from the previous run."));
        return not_running();
    }
    if (!master_pid)
        BOOST_THROW_EXCEPTION(ping_endpoint_without_pid_error(
            "The control endpoint file exists, but the main PID file is missing.\n"
            "Run \"zel-stop --purge\" to delete files from the previous run."));

    if (!is_connected()) {
        boost::system::error_code ec;
        connect(ec);
        if (ec) {
            // Nothing answers. Records from another machine cannot be judged
            // by looking at this machine's processes; a live master that
            // does not accept connections needs to be killed; otherwise the
            // server has simply died and left its records behind.
            if (!host_check())
                BOOST_THROW_EXCEPTION(different_host_error(
                    "This instance appears to have been started on a different host machine.\n"
                    "Run \"zel-stop --purge\" to delete files from the previous run."));
            if (is_pid_zel(*master_pid))
                TAV_THROW_WITH_CODE(
                    ping_connect_error(
                        "Unable to connect to the server.\nRun \"zel-stop --kill\" to forcibly terminate the server."),
                    ec);
            return not_running();
        }
    }

    util::write_line(progress_, u"Sending ping command...");
    send_command(ping_command_);
    util::write_line(progress_, u"Waiting for reply...");

    std::string text;
    try {
        timed_wait_for_reply(timeout);

        const detail::ping_reply reply = detail::parse_ping_reply(reply_buffer_);
        text = reply.text;

        if (reply.bad) BOOST_THROW_EXCEPTION(ping_error("ping error"));
        if (reply.word != "ack")
            BOOST_THROW_EXCEPTION(ping_bad_response(
                "The server returned an unexpected response.\nRun \"zel-stop --kill\" to forcibly terminate the server."));
        // An acknowledgement without a readable process ID cannot be from
        // the recorded master: it counts as a mismatch, reported as process
        // ID 0, which no recorded master has.
        if (!reply.pid_read) BOOST_THROW_EXCEPTION(ping_bad_pid(0));
        if (reply.pid != *master_pid) BOOST_THROW_EXCEPTION(ping_bad_pid(reply.pid));
    } catch (const ping_bad_pid&) {
        // Another server answers on the recorded endpoint, dead master or not.
        throw;
    } catch (const std::exception&) {
        // A live master that answers wrongly or not at all needs a person;
        // a dead one means the server is simply not running.
        if (is_pid_zel(*master_pid)) throw;
        return not_running();
    }

    return boost::make_tuple(true, boost::optional<std::string>(text));
}

}  // namespace instance
}  // namespace tav
