// Controller construction, destruction, accessors and lock requests.
#include <tav/instance/Controller.hpp>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>
#include <boost/uuid/nil_generator.hpp>

#include <tav/config/server_settings.hpp>
#include <tav/i18n/convert.hpp>
#include <tav/instance/exceptions.hpp>
#include <tav/instance/instance_files.hpp>
#include <tav/instance/main_config.hpp>
#include <tav/util/uostream.hpp>

#include "load_settings.hpp"

namespace tav {
namespace instance {

Controller::Controller(boost::asio::io_service& io, const upath& root, uostream* progress)
    : Controller(io, root, progress, lock_access::read_write) {}

Controller::Controller(boost::asio::io_service& io, const upath& root, uostream* progress,
                       lock_access access)
    : instance_uuid_(boost::uuids::nil_uuid()),
      instance_version_(0, 0, 0),
      settings_(),
      root_(root),
      control_endpoint(),
      master_pid(),
      io_(io),
      socket_(io),
      reply_buffer_(max_reply_size),
      ping_command_("ping\n"),
      stop_command_("stop\n"),
      close_command_("close\n"),
      support_info_command_("support_info\n"),
      progress_(progress),
      mutex_(),
      reply_state_(0) {
    // The lock file may be created here; it stays when a later step fails.
    mutex_.reset(new instance_mutex(root_, access));

    // Each reader explains a failure on its own stream; that text becomes the
    // system error's what-argument. Text written on success is dropped.
    {
        std::ostringstream messages;
        const boost::system::error_code ec = get_instance_uuid(root_, instance_uuid_, messages, true);
        if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec, messages.str()));
    }
    {
        std::ostringstream messages;
        const boost::system::error_code ec = read_instance_version(root_, instance_version_, messages);
        if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec, messages.str()));
    }
    {
        std::ostringstream messages;
        const boost::system::error_code ec = load_settings(root_, settings_, messages);
        if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec, messages.str()));
    }

    std::vector<std::u16string> problems;
    std::set<std::u16string> options;
    if (config::validate_settings(settings_, problems, options)) {
        std::ostringstream report;
        config::report_problems(problems, options, report);
        report << "(in file '" << i18n::ustring_to_utf8(main_config_path(root_).ustring()) << "')";
        BOOST_THROW_EXCEPTION(invalid_config(report.str()));
    }
}

Controller::~Controller() {
    try {
        if (is_connected()) disconnect();
    } catch (...) {
        // A destructor must not throw; the connection goes with the socket.
    }
    // Lock handles refer to the mutex; the caller has released them.
    mutex_.reset();
}

boost::uuids::uuid Controller::instance_uuid() const { return instance_uuid_; }

VersionNumber Controller::instance_version() const { return instance_version_; }

const ServerSettings& Controller::settings() const { return settings_; }

std::shared_ptr<exclusive_lock> Controller::acquire_exclusive_scoped_lock(
    const std::string& operation, const boost::optional<boost::posix_time::time_duration>& timeout) {
    return mutex_->acquire_exclusive_scoped_lock(operation, timeout ? *timeout : default_timeout);
}

std::shared_ptr<instance_mutex::shared_lock> Controller::acquire_exclusive_shared_lock() {
    auto lock = mutex_->acquire_shared_scoped_lock();
    if (progress_ != nullptr && mutex_->state() != lock_file_state::read_write) {
        const std::u16string path = mutex_->lock_path().ustring();
        const std::u16string reason = i18n::utf8_to_ustring(std::strerror(mutex_->state_reason()));
        util::write_line(progress_, mutex_->state() == lock_file_state::read_only
                                        ? u"Reading without the instance lock: " + path +
                                              u" may not be opened for writing (" + reason +
                                              u"), and only those who may write the instance lock it"
                                        : u"Going on without the instance lock: " + path +
                                              u" is absent and cannot be created (" + reason + u")");
    }
    return lock;
}

lock_file_state Controller::lock_state() const { return mutex_->state(); }

}  // namespace instance
}  // namespace tav
