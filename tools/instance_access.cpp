// The instance a tool works on: the check that the root is one, the
// Controller, the shared and exclusive locks, the server's records, the
// ping, and the report of a failure that names the control endpoint.
#include "tool.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <boost/exception/get_error_info.hpp>
#include <boost/system/system_error.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <tav/instance/exceptions.hpp>
#include <tav/instance/instance_files.hpp>
#include <tav/instance/instance_mutex.hpp>
#include <tav/instance/main_config.hpp>

#include "audit_session.hpp"
#include "files.hpp"
#include "output.hpp"
#include "timeouts.hpp"

namespace zel {

void instance_deleter::operator()(tav::instance::Controller* c) const {
    if (owner && c) owner->note_endpoint(*c);
    delete c;
}

void tool::check_instance() const {
    const std::string abs = absolute_root();
    tav::util::VersionNumber version;
    std::ostringstream why;
    step("reading the format version from " + terminal_text(abs) + "/.zel_version");
    if (const auto ec = tav::instance::read_instance_version(root(), version, why)) {
        // A folder without the version file is no instance; other faults of
        // the file are told as the library tells them (file and reason).
        struct stat st;
        const std::string version_file = (root() / u".zel_version").native();
        if (::stat(root_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            if (verbose_) err_line(boost::system::system_error(ec, why.str()).what());
            throw std::runtime_error(root_ + " is not a folder");
        }
        if (::lstat(version_file.c_str(), &st) != 0 && errno == ENOENT) {
            if (::stat(root_.c_str(), &st) != 0) {
                throw std::runtime_error(root_ + " does not exist (" + std::strerror(errno) + ")");
            }
            if (!S_ISDIR(st.st_mode)) throw std::runtime_error(root_ + " is not a folder");
            if (verbose_) err_line(boost::system::system_error(ec, why.str()).what());
            throw std::runtime_error(root_ + " is not an instance folder (it has no .zel_version)");
        }
        throw boost::system::system_error(ec, why.str());
    }
    step("format version " + version.str());
}

instance_ptr tool::open_instance(boost::asio::io_service& io, use purpose) {
    check_instance();
    const std::string abs = absolute_root();
    step("reading " + terminal_text(abs) + "/uuid and the main configuration " +
         terminal_text(absolute_path(tav::instance::main_config_path(root()).native())) + " (lock file " +
         terminal_text(abs) + "/.zel_lock)");
    instance_ptr c(new tav::instance::Controller(io, root(), progress(),
                                                  purpose == use::read ? tav::instance::lock_access::reading
                                                                       : tav::instance::lock_access::read_write),
                   instance_deleter{this});
    std::ostringstream uuid;
    uuid << c->instance_uuid();
    step("instance read: uuid " + uuid.str());
    return c;
}

std::shared_ptr<tav::instance::instance_mutex::shared_lock> tool::lock_shared(
    tav::instance::Controller& c) {
    step("taking the shared lock on " + terminal_text(absolute_root()) + "/.zel_lock");
    auto lock = c.acquire_exclusive_shared_lock();
    step("shared lock taken");
    records_read(c);
    return lock;
}

std::shared_ptr<tav::instance::exclusive_lock> tool::lock_exclusive(
    tav::instance::Controller& c, const std::string& operation,
    const std::chrono::steady_clock::time_point& deadline) {
    auto lock = take_exclusive(
        [&](const boost::posix_time::time_duration& wait) { return c.acquire_exclusive_scoped_lock(operation, wait); },
        operation, deadline);
    records_read(c);
    return lock;
}

std::shared_ptr<tav::instance::exclusive_lock> tool::take_exclusive(
    const std::function<std::shared_ptr<tav::instance::exclusive_lock>(const boost::posix_time::time_duration&)>&
        acquire,
    const std::string& operation, const std::chrono::steady_clock::time_point& deadline) {
    step("taking the exclusive lock on " + terminal_text(absolute_root()) + "/.zel_lock for " + operation);
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        try {
            // Each request waits a second at most, so that who is in the
            // way is looked at again.
            auto lock = acquire(time_left(deadline, std::chrono::seconds(1)));
            step("exclusive lock taken");
            std::string word = operation;
            for (auto& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            audit_begin(word);
            return lock;
        } catch (const tav::instance::ping_pending_operation_error&) {
            const auto now = std::chrono::steady_clock::now();
            bool writer = false;
            for (const auto& h : tav::instance::lock_holders(root())) writer = writer || h.writes;
            if (now >= deadline || (writer && now - started >= library_wait)) throw;
        }
    }
}

void tool::records_read(tav::instance::Controller& c) {
    const std::string endpoint_file = absolute_path(c.settings().control_endpoint_path().native());
    const std::string pid_file = absolute_path(c.settings().master_pid_path().native());
    // The records' names come from the configuration: rendered for the terminal.
    step("reading the server's records " + terminal_text(endpoint_file) + " and " + terminal_text(pid_file));
    c.read_pid_endpoint_files();
    note_endpoint(c);
    step(std::string("recorded control endpoint: ") +
         (c.control_endpoint ? control_endpoint_ : "none") +
         "; recorded master pid: " + (c.master_pid ? std::to_string(*c.master_pid) : "none"));
}

void tool::note_endpoint(const tav::instance::Controller& c) {
    control_endpoint_file_ = absolute_path(c.settings().control_endpoint_path().native());
    if (c.control_endpoint) {
        std::ostringstream text;
        text << *c.control_endpoint;
        control_endpoint_ = text.str();
    }
}

boost::tuple<bool, boost::optional<std::string>> tool::ping(tav::instance::Controller& c,
                                                            const boost::posix_time::time_duration& timeout) {
    const double begun = elapsed_ms();
    step(c.control_endpoint ? "pinging the server at " + control_endpoint_
                            : std::string("pinging the server (no control endpoint is recorded)"));
    boost::tuple<bool, boost::optional<std::string>> answer;
    try {
        answer = c.ping_within(timeout);
    } catch (...) {
        // The ping read the records anew: a failed reply is reported with
        // the endpoint it was awaited on.
        note_endpoint(c);
        throw;
    }
    char took[32];
    std::snprintf(took, sizeof took, "%.1f ms", elapsed_ms() - begun);
    step(boost::get<0>(answer) ? "the server answered in " + std::string(took) + ": " +
                                     terminal_text(boost::get<1>(answer).value_or(""))
                               : "no server is running (" + std::string(took) + ")");
    return answer;
}

std::string tool::failure_message(const std::exception& e) const {
    if (const auto* busy = dynamic_cast<const tav::instance::ping_pending_operation_error*>(&e)) {
        // Who holds the lock, read or write, and who waits, whether or not
        // the holder has written its operation word yet.
        const std::string holders = root_.empty() ? std::string()
                                                  : tav::instance::lock_holders_text(
                                                        tav::instance::lock_holders(root()), busy->pending_operation);
        return std::string(e.what()) + (holders.empty() ? std::string() : "\nHeld by: " + holders + ".");
    }
    const auto* reply = dynamic_cast<const tav::instance::reply_read_error*>(&e);
    if (!reply) return failure_text(e);
    // The library's text names no endpoint and no remedy: say where the
    // reply was awaited and what to run.
    const std::string* reason = boost::get_error_info<tav::instance::root_error_message>(*reply);
    std::string where = control_endpoint_.empty()
                            ? std::string("the server's control socket")
                            : "the server's control socket at " + control_endpoint_ + " (recorded in " +
                                  terminal_text(control_endpoint_file_) + ")";
    return std::string(e.what()) + "\nThe connection to " + where + " ended before the server answered" +
           (reason ? ": " + *reason : std::string()) +
           ".\nRun \"zel-stop --kill\" to forcibly terminate the server.";
}

}  // namespace zel
