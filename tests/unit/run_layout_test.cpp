// The run's layout: where settings loaded from an instance put the run, and
// which names are socket files of which master.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tav/instance/run_layout.hpp>
#include <tav/instance/settings.hpp>

#include "support/instance_fixture.hpp"

namespace {

namespace ti = tav::instance;
using qozel_test::InstanceDir;

// Each folder the settings name, relative or absolute, and the defaults,
// as the library, the tools and the stand-in all take them.
TEST(RunLayout, PlacesFromTheLoadedSettings) {
    const struct {
        std::vector<std::string> config;
        std::string pid, socket, log;  // relative to the root unless absolute
    } cases[] = {
        {{}, "run", ".zel_socket", "logs"},
        {{"--pid-root pids", "--socket-root socks", "--log-root out"}, "pids", "socks", "out"},
        {{"--pid-root /var/tmp/elsewhere/pids", "--log-root /var/tmp/elsewhere/logs"}, "/var/tmp/elsewhere/pids",
         ".zel_socket", "/var/tmp/elsewhere/logs"},
    };
    for (const auto& c : cases) {
        InstanceDir dir(c.config);
        SCOPED_TRACE(c.pid + " " + c.socket + " " + c.log);
        ti::ServerSettings settings;
        settings.set_root(dir.upath());
        std::ostringstream why;
        ASSERT_FALSE(ti::load_settings(dir.upath(), settings, why)) << why.str();
        const ti::run_places p = ti::run_places_of(dir.upath(), settings);
        const auto in_root = [&](const std::string& name) {
            return name.front() == '/' ? name : dir.file(name);
        };
        EXPECT_EQ(in_root(c.pid), p.pid_folder.native());
        EXPECT_EQ(in_root(c.socket), p.socket_folder.native());
        EXPECT_EQ(in_root(c.log), p.log_folder.native());
        EXPECT_EQ(in_root(c.log) + "/zel_master_app.log", p.log_file.native());
        EXPECT_EQ(c.config.empty(), p.pid_folder_default && p.socket_folder_default && p.log_folder_default);
        EXPECT_EQ(dir.file(".zel_master_pid"), p.master_pid_file.native());
        EXPECT_EQ(dir.file(".zel_control_endpoint"), p.control_endpoint_file.native());
        EXPECT_EQ(dir.file(".zel_master_start"), p.start_record_file.native());
    }
}

TEST(RunLayout, SocketFileNamesAndTheirMaster) {
    const struct {
        std::string name;
        long master;
    } cases[] = {
        {ti::socket_file_prefix(4242) + "0", 4242},
        {ti::socket_file_prefix(1) + "anything", 1},
        {"vornell-tav-local-socket.4242", 0},   // no dot after the ID
        {"vornell-tav-local-socket..0", 0},     // no ID
        {"vornell-tav-local-socket.04242.0", 0},  // not as the prefix writes it
        {"vornell-tav-local-socket.-1.0", 0},
        {"vornell-tav-local-socket.99999999999.0", 0},  // too long for an ID
        {"xvornell-tav-local-socket.4242.0", 0},
        {"worker_0.pid", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.master, ti::socket_file_master(c.name)) << c.name;
}

}  // namespace
