// ServerSettings: the settings of one server instance, filled from the
// argument list that the main configuration readers produce, validated, and
// reported on. The option names, defaults and rules are listed in
// docs/settings.md.
//
// Thread rules: a ServerSettings is a value; one object is used from one
// thread at a time. The free functions keep no state.
//
// Folder and file settings that are relative mean places inside the
// instance root; the record carries the root it was loaded for (set_root)
// and the path accessors resolve against it.
#ifndef TAV_CONFIG_SERVER_SETTINGS_HPP
#define TAV_CONFIG_SERVER_SETTINGS_HPP

#include <deque>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include <tav/config/export.hpp>
#include <tav/util/upath.hpp>

namespace tav {
namespace config {

// The HTTP part of the settings: where the server answers HTTP requests.
class TAV_CONFIG_API HttpSettings {
public:
    // The configured host, empty when only a port is given.
    boost::optional<std::u16string>& host() { return host_; }
    const boost::optional<std::u16string>& host() const { return host_; }

    // The configured port, 0 when none.
    unsigned short& port() { return port_; }
    const unsigned short& port() const { return port_; }

    // The largest request body the server accepts, when configured.
    boost::optional<unsigned long>& request_size_limit() { return request_size_limit_; }
    const boost::optional<unsigned long>& request_size_limit() const { return request_size_limit_; }

    // Whether HTTP pipelining is switched on.
    bool& pipelining() { return pipelining_; }
    const bool& pipelining() const { return pipelining_; }

private:
    boost::optional<std::u16string> host_;
    unsigned short port_ = 0;
    boost::optional<unsigned long> request_size_limit_;
    bool pipelining_ = false;
};

// A host and port of the HTTP address, with the text form "host:port".
// An empty or absent host stands for the IPv4 loopback address 127.0.0.1,
// so that a server listening on all addresses is reached.
class TAV_CONFIG_API http_endpoint {
public:
    http_endpoint(const boost::optional<std::u16string>& host, unsigned short port);

    // The host as held (never empty).
    const std::u16string& host() const { return host_; }

    // The port.
    unsigned short port() const { return port_; }

    // Writes the host in UTF-8, ":" and the port in decimal.
    void print(std::ostream& out) const;

private:
    std::u16string host_;
    unsigned short port_;
};

// Writes the endpoint's text form (as print does).
TAV_CONFIG_API std::ostream& operator<<(std::ostream& out, const http_endpoint& e);

class TAV_CONFIG_API ServerSettings {
public:
    // Settings with every default and no HTTP part.
    ServerSettings();

    // The instance root these settings were loaded for; relative folder and
    // file settings are resolved against it. Empty means the current folder.
    const util::upath& root() const { return root_; }
    void set_root(const util::upath& root) { root_ = root; }

    // The HTTP part; empty when no HTTP address is configured.
    boost::optional<HttpSettings>& http() { return http_; }
    const boost::optional<HttpSettings>& http() const { return http_; }

    // The folder holding the worker and log rotation PID files, resolved
    // against the root; empty when none is configured.
    boost::optional<util::upath>& pid_root() { return pid_root_; }
    const boost::optional<util::upath>& pid_root() const { return pid_root_; }

    // The socket folder name inside the instance root; empty for the
    // default ".zel_socket".
    boost::optional<std::u16string>& socket_root() { return socket_root_; }
    const boost::optional<std::u16string>& socket_root() const { return socket_root_; }

    // The file names of the two records a running server leaves, relative
    // to the root (defaults ".zel_control_endpoint" and ".zel_master_pid").
    std::u16string& control_endpoint_file() { return control_endpoint_file_; }
    const std::u16string& control_endpoint_file() const { return control_endpoint_file_; }
    std::u16string& master_pid_file() { return master_pid_file_; }
    const std::u16string& master_pid_file() const { return master_pid_file_; }

    // The full paths of the two records.
    util::upath control_endpoint_path() const;
    util::upath master_pid_path() const;

    // The server program that starts this instance, when configured.
    boost::optional<std::u16string>& server_program() { return server_program_; }
    const boost::optional<std::u16string>& server_program() const { return server_program_; }

    // Automatic deployment.
    boost::optional<bool>& auto_deploy() { return auto_deploy_; }
    const boost::optional<bool>& auto_deploy() const { return auto_deploy_; }
    boost::optional<std::u16string>& auto_deploy_root() { return auto_deploy_root_; }
    const boost::optional<std::u16string>& auto_deploy_root() const { return auto_deploy_root_; }
    boost::optional<unsigned long>& auto_deploy_interval() { return auto_deploy_interval_; }
    const boost::optional<unsigned long>& auto_deploy_interval() const { return auto_deploy_interval_; }

    // The vak folders, in the order given.
    std::vector<std::u16string>& vak_roots() { return vak_roots_; }
    const std::vector<std::u16string>& vak_roots() const { return vak_roots_; }

    // Worker restart rules.
    boost::optional<unsigned long>& worker_restart_interval() { return worker_restart_interval_; }
    const boost::optional<unsigned long>& worker_restart_interval() const { return worker_restart_interval_; }
    boost::optional<unsigned long>& worker_memory_trigger() { return worker_memory_trigger_; }
    const boost::optional<unsigned long>& worker_memory_trigger() const { return worker_memory_trigger_; }
    boost::optional<unsigned long>& worker_memory_target() { return worker_memory_target_; }
    const boost::optional<unsigned long>& worker_memory_target() const { return worker_memory_target_; }
    boost::optional<unsigned long>& queue_time_trigger() { return queue_time_trigger_; }
    const boost::optional<unsigned long>& queue_time_trigger() const { return queue_time_trigger_; }
    boost::optional<unsigned long>& queue_time_target() { return queue_time_target_; }
    const boost::optional<unsigned long>& queue_time_target() const { return queue_time_target_; }

    // Logging.
    boost::optional<std::u16string>& log_severity() { return log_severity_; }
    const boost::optional<std::u16string>& log_severity() const { return log_severity_; }
    boost::optional<unsigned long>& log_rotation_size() { return log_rotation_size_; }
    const boost::optional<unsigned long>& log_rotation_size() const { return log_rotation_size_; }
    boost::optional<std::u16string>& log_archive_root() { return log_archive_root_; }
    const boost::optional<std::u16string>& log_archive_root() const { return log_archive_root_; }
    boost::optional<unsigned long>& log_archive_max_size() { return log_archive_max_size_; }
    const boost::optional<unsigned long>& log_archive_max_size() const { return log_archive_max_size_; }
    boost::optional<std::u16string>& log_root() { return log_root_; }
    const boost::optional<std::u16string>& log_root() const { return log_root_; }
    boost::optional<bool>& merge_worker_streams() { return merge_worker_streams_; }
    const boost::optional<bool>& merge_worker_streams() const { return merge_worker_streams_; }

    // Compares every setting (the root included).
    bool operator==(const ServerSettings& other) const;
    bool operator!=(const ServerSettings& other) const { return !(*this == other); }

private:
    util::upath root_;
    boost::optional<HttpSettings> http_;
    boost::optional<util::upath> pid_root_;
    boost::optional<std::u16string> socket_root_;
    std::u16string control_endpoint_file_;
    std::u16string master_pid_file_;
    boost::optional<std::u16string> server_program_;
    boost::optional<bool> auto_deploy_;
    boost::optional<std::u16string> auto_deploy_root_;
    boost::optional<unsigned long> auto_deploy_interval_;
    std::vector<std::u16string> vak_roots_;
    boost::optional<unsigned long> worker_restart_interval_;
    boost::optional<unsigned long> worker_memory_trigger_;
    boost::optional<unsigned long> worker_memory_target_;
    boost::optional<unsigned long> queue_time_trigger_;
    boost::optional<unsigned long> queue_time_target_;
    boost::optional<std::u16string> log_severity_;
    boost::optional<unsigned long> log_rotation_size_;
    boost::optional<std::u16string> log_archive_root_;
    boost::optional<unsigned long> log_archive_max_size_;
    boost::optional<std::u16string> log_root_;
    boost::optional<bool> merge_worker_streams_;
};

// Fills `settings` from a command-line-shaped argument list ("--name" and,
// where the option takes one, its value). Returns zero on success; on an
// unknown option, a missing or bad value, writes one sentence naming the
// option and the value to `out` and returns a non-zero code of the
// settings error category (the record is then left as it was).
TAV_CONFIG_API boost::system::error_code parse_settings(ServerSettings& settings,
                                                        const std::deque<std::u16string>& args,
                                                        std::ostream& out);

// How a sentence of parse_settings names an option, given as the argument
// list spells it ("--http"): parse_settings above names it "option
// '--http'"; a reader of a configuration file names it as the file's user
// wrote it (an element of an XML file, a key of a line file).
typedef std::function<std::string(const std::string& option)> option_namer;

// As parse_settings above, with every option in the sentence named by
// `named`.
TAV_CONFIG_API boost::system::error_code parse_settings(ServerSettings& settings,
                                                        const std::deque<std::u16string>& args,
                                                        std::ostream& out, const option_namer& named);

// Checks the rules between and within settings. Returns non-zero exactly
// when a rule is broken; `problems` then holds one sentence per broken rule
// and `options` the names of the options involved.
TAV_CONFIG_API boost::system::error_code validate_settings(const ServerSettings& settings,
                                                           std::vector<std::u16string>& problems,
                                                           std::set<std::u16string>& options);

// Writes a readable report of what validate_settings found: one line per
// problem, each ended with a line feed.
TAV_CONFIG_API void report_problems(const std::vector<std::u16string>& problems,
                                    const std::set<std::u16string>& options, std::ostream& out);

// The error category of parse_settings and validate_settings.
TAV_CONFIG_API const boost::system::error_category& settings_category();

// Codes of the settings category.
enum class settings_errc {
    unknown_option = 1,    // an option that no setting has
    bad_value = 2,         // a value that the option cannot take
    missing_value = 3,     // an option given without its value
    duplicate_option = 4,  // an option that may be given once, given twice
    invalid_settings = 5,  // validate_settings found a broken rule
};

}  // namespace config
}  // namespace tav

#endif
