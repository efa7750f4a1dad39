// Controller::purge: the master's socket files, then the control endpoint
// and master PID records.
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <gtest/gtest.h>

#include <tav/i18n/convert.hpp>
#include <tav/instance/Controller.hpp>
#include <tav/instance/audit.hpp>

#include "support/fixtures.hpp"
#include "support/instance_fixture.hpp"

namespace {

using qozel_test::exists;
using qozel_test::InstanceDir;
using qozel_test::write_file;
using tav::instance::Controller;

const std::string prefix = "vornell-tav-local-socket.";

// An instance, a progress stream and the Controller over them.
struct Instance {
    explicit Instance(const std::vector<std::string>& lines = {}) : dir(lines) {}
    Controller& controller() {
        if (!controller_) controller_.reset(new Controller(io, dir.upath(), &progress));
        return *controller_;
    }
    // The progress lines written so far, as UTF-8.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(tav::i18n::ustring_to_utf8(progress.str()));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    boost::asio::io_service io;
    InstanceDir dir;
    std::basic_ostringstream<char16_t> progress;

private:
    std::unique_ptr<Controller> controller_;
};

TEST(Purge, WithoutRecordsDoesNothing) {
    Instance instance;
    write_file(instance.dir.file(".zel_socket/" + prefix + "4242.0"), "");
    instance.controller().purge();
    EXPECT_TRUE(instance.lines().empty());
    EXPECT_TRUE(exists(instance.dir.file(".zel_socket/" + prefix + "4242.0")));
}

TEST(Purge, EndpointRecordOnlyRemovesItWithoutScanning) {
    Instance instance;
    instance.dir.write_endpoint(4000);
    write_file(instance.dir.file(".zel_socket/" + prefix + "4242.0"), "");
    instance.controller().purge();
    EXPECT_TRUE(instance.lines().empty());
    EXPECT_FALSE(exists(instance.dir.file(qozel_test::control_endpoint_record)));
    EXPECT_TRUE(exists(instance.dir.file(".zel_socket/" + prefix + "4242.0")));
}

TEST(Purge, PidRecordRemovesOnlyThatMastersSocketFiles) {
    Instance instance;
    instance.dir.write_master_pid(4242);
    const std::string socket_dir = instance.dir.file(".zel_socket");
    write_file(socket_dir + "/" + prefix + "4242.0", "");
    write_file(socket_dir + "/" + prefix + "4242.d/inner/file", "x");  // a folder goes with its contents
    write_file(socket_dir + "/" + prefix + "42420.0", "");             // another PID that begins alike
    write_file(socket_dir + "/" + prefix + "4242", "");                 // no dot after the PID
    write_file(socket_dir + "/x" + prefix + "4242.0", "");
    // A link is removed itself; what it points to stays.
    write_file(instance.dir.file("kept/target"), "keep");
    ASSERT_EQ(0, ::symlink(instance.dir.file("kept").c_str(), (socket_dir + "/" + prefix + "4242.link").c_str()));

    Controller& c = instance.controller();
    c.purge();

    std::vector<std::string> lines = instance.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(" Scanning socket directory " + socket_dir, lines.front());
    lines.erase(lines.begin());
    std::sort(lines.begin(), lines.end());  // the entries come in listing order
    EXPECT_EQ((std::vector<std::string>{"  Removing old socket file: " + prefix + "4242.0",
                                        "  Removing old socket file: " + prefix + "4242.d",
                                        "  Removing old socket file: " + prefix + "4242.link"}),
              lines);
    EXPECT_FALSE(exists(socket_dir + "/" + prefix + "4242.0"));
    EXPECT_FALSE(exists(socket_dir + "/" + prefix + "4242.d"));
    EXPECT_FALSE(exists(socket_dir + "/" + prefix + "4242.link"));
    EXPECT_TRUE(exists(socket_dir + "/" + prefix + "42420.0"));
    EXPECT_TRUE(exists(socket_dir + "/" + prefix + "4242"));
    EXPECT_TRUE(exists(socket_dir + "/x" + prefix + "4242.0"));
    EXPECT_EQ("keep", qozel_test::read_file(instance.dir.file("kept/target")));

    EXPECT_FALSE(exists(instance.dir.file(qozel_test::master_pid_record)));
    EXPECT_FALSE(exists(instance.dir.file(qozel_test::control_endpoint_record)));  // never written
    // The Controller still holds what it read.
    ASSERT_TRUE(c.master_pid);
    EXPECT_EQ(4242u, *c.master_pid);
}

TEST(Purge, BothRecordsWithConfiguredSocketFolder) {
    Instance instance({"--socket-root socks"});
    instance.dir.write_master_pid(77);
    instance.dir.write_endpoint(4000);
    write_file(instance.dir.file("socks/" + prefix + "77.3"), "");
    write_file(instance.dir.file(".zel_socket/" + prefix + "77.3"), "");
    Controller& c = instance.controller();
    c.purge();
    EXPECT_EQ((std::vector<std::string>{" Scanning socket directory " + instance.dir.file("socks"),
                                        "  Removing old socket file: " + prefix + "77.3"}),
              instance.lines());
    EXPECT_FALSE(exists(instance.dir.file("socks/" + prefix + "77.3")));
    EXPECT_TRUE(exists(instance.dir.file(".zel_socket/" + prefix + "77.3")));
    EXPECT_FALSE(exists(instance.dir.file(qozel_test::master_pid_record)));
    EXPECT_FALSE(exists(instance.dir.file(qozel_test::control_endpoint_record)));
    EXPECT_TRUE(c.control_endpoint);
}

// The start record goes with the records it describes, and the audit record
// has a line for each record as it went (the socket files before them on one
// line), between the run's begun and end lines.
TEST(Purge, TheStartRecordGoesTooAndEachDeletionIsAudited) {
    Instance instance;
    instance.dir.write_master_pid(4242);
    instance.dir.write_endpoint(4000);
    write_file(instance.dir.file(".zel_master_start"), "boot 4242 1 1:1\n");
    write_file(instance.dir.file(".zel_socket/" + prefix + "4242.0"), "");
    instance.controller().purge();
    EXPECT_FALSE(exists(instance.dir.file(".zel_master_start")));

    const auto events = tav::instance::read_audit(instance.dir.upath(), 100, false);
    std::vector<std::string> notes;
    for (const auto& e : events) notes.push_back(e.phase + ": " + e.note);
    EXPECT_EQ((std::vector<std::string>{
                  "begun: ",
                  "step: deleted 1 socket file",
                  "step: deleted " + instance.dir.file(qozel_test::control_endpoint_record) +
                      " (control endpoint record)",
                  "step: deleted " + instance.dir.file(qozel_test::master_pid_record) + " (master PID record)",
                  "step: deleted " + instance.dir.file(".zel_master_start") + " (start record)",
                  "end: ",
              }),
              notes);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ("purge", events.back().action);
    EXPECT_EQ("done", events.back().outcome);
    EXPECT_EQ(4u, events.back().deleted.size());
}

TEST(Purge, MissingSocketFolderStillRemovesTheRecords) {
    Instance instance;
    instance.dir.write_master_pid(4242);
    instance.dir.write_endpoint(4000);
    instance.controller().purge();
    EXPECT_EQ((std::vector<std::string>{" Scanning socket directory " + instance.dir.file(".zel_socket")}),
              instance.lines());
    EXPECT_FALSE(exists(instance.dir.file(qozel_test::master_pid_record)));
    EXPECT_FALSE(exists(instance.dir.file(qozel_test::control_endpoint_record)));
}

TEST(Purge, ALinkAtTheSocketFolderIsNotFollowed) {
    // A socket folder replaced by a link to another folder: nothing in the
    // folder it points to is removed, the failed listing reaches the caller,
    // and the records are kept for a second look.
    Instance instance;
    qozel_test::TempDir elsewhere;
    write_file(elsewhere.file(prefix + "4242.0"), "not ours");
    ASSERT_EQ(0, ::symlink(elsewhere.str().c_str(), instance.dir.file(".zel_socket").c_str()));
    instance.dir.write_master_pid(4242);
    instance.dir.write_endpoint(4000);
    try {
        instance.controller().purge();
        ADD_FAILURE() << "purge followed the link";
    } catch (const std::system_error& e) {
        EXPECT_EQ(ELOOP, e.code().value()) << e.what();
        EXPECT_NE(std::string::npos, std::string(e.what()).find(instance.dir.file(".zel_socket")));
    }
    EXPECT_EQ("not ours", qozel_test::read_file(elsewhere.file(prefix + "4242.0")));
    EXPECT_TRUE(exists(instance.dir.file(qozel_test::master_pid_record)));
    EXPECT_TRUE(exists(instance.dir.file(qozel_test::control_endpoint_record)));
}

// Runs `body` in a child process under the unprivileged user 65534 and
// returns what it wrote to the pipe (at most 10 seconds).
template <class Body>
std::string run_as_nobody(Body body) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            out = "cannot drop privileges";
        } else {
            try {
                out = body();
            } catch (const std::exception& e) {
                out = std::string("exception: ") + e.what();
            }
        }
        if (::write(fds[1], out.data(), out.size()) < 0) ::_exit(2);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    ::kill(pid, SIGKILL);  // no-op once it has exited
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

TEST(Purge, FailedRemovalIsReportedAndTheScanGoesOn) {
    Instance instance;
    instance.dir.write_master_pid(4242);
    const std::string socket_dir = instance.dir.file(".zel_socket");
    write_file(socket_dir + "/" + prefix + "4242.0", "");
    write_file(socket_dir + "/" + prefix + "4242.2", "");
    // A root-owned folder that user 65534 cannot empty.
    write_file(socket_dir + "/" + prefix + "4242.1/locked", "");
    ASSERT_EQ(0, ::chmod((socket_dir + "/" + prefix + "4242.1").c_str(), 0755));
    // User 65534 may change the instance root and the socket folder.
    ASSERT_EQ(0, ::chown(instance.dir.str().c_str(), 65534, 65534));
    ASSERT_EQ(0, ::chown(socket_dir.c_str(), 65534, 65534));
    ASSERT_EQ(0, ::chmod(instance.dir.file(qozel_test::master_pid_record).c_str(), 0644));
    Controller& c = instance.controller();

    const std::string out = run_as_nobody([&] {
        c.purge();
        return tav::i18n::ustring_to_utf8(instance.progress.str());
    });

    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty()) << out;
    EXPECT_EQ(" Scanning socket directory " + socket_dir, lines.front()) << out;
    int removing = 0, failed = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("  Removing old socket file: ", 0) == 0) ++removing;
        if (lines[i].rfind("   Remove failed: ", 0) == 0) {
            ++failed;
            EXPECT_EQ("  Removing old socket file: " + prefix + "4242.1", lines.at(i - 1)) << out;
        }
    }
    EXPECT_EQ(3, removing) << out;
    EXPECT_EQ(1, failed) << out;
    EXPECT_NE(std::string::npos, out.find("Permission denied")) << out;
    EXPECT_FALSE(exists(socket_dir + "/" + prefix + "4242.0"));
    EXPECT_FALSE(exists(socket_dir + "/" + prefix + "4242.2"));
    EXPECT_TRUE(exists(socket_dir + "/" + prefix + "4242.1/locked"));
    EXPECT_FALSE(exists(instance.dir.file(qozel_test::master_pid_record)));
}

}  // namespace
