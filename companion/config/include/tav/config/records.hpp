// The two records that a running server leaves in its instance: the TCP
// endpoint of its control socket and the process ID of its master process.
// Their places come from the settings (ServerSettings::control_endpoint_path
// and master_pid_path); each holds one line of text:
//   control endpoint: "ADDRESS:PORT\n" (IPv6 addresses in brackets)
//   master PID:       "PID\n" (decimal)
//
// Thread rules: the functions keep no state; the records may be written by
// other processes at any moment, and each call reads what is on disk then.
//
// Writing never follows a link planted at a record's name: the text goes to
// a new file beside it that is then renamed over the name.
#ifndef TAV_CONFIG_RECORDS_HPP
#define TAV_CONFIG_RECORDS_HPP

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

#include <tav/config/export.hpp>
#include <tav/config/server_settings.hpp>
#include <tav/util/filesystem.hpp>

namespace tav {
namespace config {

// The control endpoint that the running server recorded. Throws
// std::runtime_error when the record is absent, unreadable or malformed.
TAV_CONFIG_API boost::asio::ip::tcp::endpoint read_control_endpoint(const ServerSettings& settings);

// The master PID that the running server recorded. Throws
// std::runtime_error when the record is absent, unreadable or malformed
// (0 and values outside 1..4194304 are malformed).
TAV_CONFIG_API std::uint32_t read_master_pid(const ServerSettings& settings);

// Writes the control endpoint record and removes it when destroyed.
// Throws std::system_error when the record cannot be written.
class TAV_CONFIG_API scoped_control_endpoint_file : public util::filesystem::scoped_file {
public:
    scoped_control_endpoint_file(const ServerSettings& settings,
                                 const boost::asio::ip::tcp::endpoint& endpoint);
};

// Writes the master PID record and removes it when destroyed.
// Throws std::system_error when the record cannot be written.
class TAV_CONFIG_API scoped_master_pid_file : public util::filesystem::scoped_file {
public:
    scoped_master_pid_file(const ServerSettings& settings, const unsigned int& pid);
};

// Writes `text` to `path` through a new file beside it renamed over the
// name (so a link at the name is replaced, never followed). Throws
// std::system_error on failure.
TAV_CONFIG_API void write_file_replacing(const util::upath& path, const std::string& text);

}  // namespace config
}  // namespace tav

#endif
