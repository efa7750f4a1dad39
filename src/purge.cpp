// Controller::purge: removes what a previous run of the server left in the
// instance: the master's local socket files, then the control endpoint
// record, then the master PID record.

#include <cstring>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include <tav/config/records.hpp>
#include <tav/i18n/convert.hpp>
#include <tav/instance/Controller.hpp>
#include <tav/instance/run_layout.hpp>
#include <tav/util/filesystem.hpp>
#include <tav/util/uostream.hpp>

#include "entry_names.hpp"

namespace tav {
namespace instance {

void Controller::purge() {
    read_pid_endpoint_files();

    if (master_pid) {
        const upath socket_dir = run_places_of(root_, settings_).socket_folder;
        util::write_line(progress_, u" Scanning socket directory " + socket_dir.ustring());

        const std::string prefix = socket_file_prefix(static_cast<long>(*master_pid));
        // Each socket file is removed as the walk comes to it. A missing
        // socket folder counts as empty: a server that died before it made
        // one left no socket files, and its records still go. A link at the
        // folder's name is not followed: purge removes files of this
        // instance only, never in a folder that a link points to; such a
        // link fails the listing, which the caller sees, and nothing goes.
        walk_entry_names(socket_dir, [&](const char* name) {
            if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) return;
            const std::u16string file_name = i18n::native_filesystem_to_ustring(name);
            if (progress_ != nullptr) util::write_line(progress_, u"  Removing old socket file: " + file_name);
            // The one removal of the recovery (purge_files uses it too).
            try {
                util::filesystem::force_remove_all(socket_dir / file_name);
            } catch (...) {
                util::write_line(progress_,
                                 u"   Remove failed: " +
                                     i18n::utf8_to_ustring(boost::current_exception_diagnostic_information(true)));
            }
        }, util::filesystem::link_policy::refuse);
    }

    // Each record is removed by writing a placeholder through the settings
    // library's scoped record class and letting it go at once.
    if (control_endpoint) {
        const config::scoped_control_endpoint_file endpoint_file(
            settings_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
    }
    if (master_pid) {
        const config::scoped_master_pid_file pid_file(settings_, 0u);
    }
}

}  // namespace instance
}  // namespace tav
