// An instance folder in a temporary folder, laid out as a server instance
// of the legacy format: the version file, a main configuration of
// "--option value" lines, and optionally the records that a running server
// leaves behind (control endpoint, master PID) and the last-started file.
//
// The legacy format keeps these tests independent of the XML reader.
#ifndef QOZEL_TESTS_SUPPORT_INSTANCE_FIXTURE_HPP
#define QOZEL_TESTS_SUPPORT_INSTANCE_FIXTURE_HPP

#include <string>
#include <vector>

#include <tav/util/sysdep.hpp>
#include <tav/util/upath.hpp>

#include "support/fixtures.hpp"

namespace qozel_test {

// Default names of the two server records, as the settings library uses
// them when the configuration names no others.
inline const char* const control_endpoint_record = ".zel_control_endpoint";
inline const char* const master_pid_record = ".zel_master_pid";

class InstanceDir {
public:
    // Writes ".zel_version" with `version` and config/main_config with
    // `config_lines`, each ended by a line feed (no line: an empty file).
    explicit InstanceDir(const std::vector<std::string>& config_lines = {},
                         const std::string& version = "1.0") {
        write_file(dir_.file(".zel_version"), version + "\n");
        std::string config;
        for (const auto& line : config_lines) config += line + "\n";
        write_file(dir_.file("config/main_config"), config);
    }

    // The instance root.
    const std::string& str() const { return dir_.str(); }
    tav::util::upath upath() const { return dir_.upath(); }
    // A path inside the instance root.
    std::string file(const std::string& name) const { return dir_.file(name); }

    // Writes the control endpoint record "127.0.0.1:PORT\n".
    void write_endpoint(unsigned short port) const {
        write_endpoint_text("127.0.0.1:" + std::to_string(port) + "\n");
    }
    // Writes the control endpoint record with any text.
    void write_endpoint_text(const std::string& text) const {
        write_file(dir_.file(control_endpoint_record), text);
    }
    // Writes the master PID record "PID\n".
    void write_master_pid(long pid) const {
        write_file(dir_.file(master_pid_record), std::to_string(pid) + "\n");
    }
    // Writes ".zel_last_started" holding this machine's host signature, so
    // that the instance counts as last started here.
    void write_last_started_here() const {
        write_last_started(tav::util::sysdep::host_signature());
    }
    // Writes ".zel_last_started" with any text.
    void write_last_started(const std::string& text) const {
        write_file(dir_.file(".zel_last_started"), text);
    }

private:
    TempDir dir_;
};

}  // namespace qozel_test

#endif
