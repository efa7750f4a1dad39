// ping: not running, the inconsistent states, and the answers of a server.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#include <boost/asio/error.hpp>
#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/instance_fixture.hpp"
#include "support/named_process.hpp"
#include "support/script_server.hpp"
#include <tav/i18n/convert.hpp>
#include <tav/instance/Controller.hpp>
#include <tav/instance/exceptions.hpp>

namespace ti = tav::instance;
using qozel_test::Action;
using qozel_test::NamedProcess;

namespace {

// PingRefused expects this text in both of its cases without a last-started record, whether the
// recorded master is dead or alive.
const char* const different_host_text =
    "This instance appears to have been started on a different host machine.\n"
    "Run \"zel-stop --purge\" to delete files from the previous run.";
// Compared in full with e.what(), so the line break and the quoted command are part of what the
// test pins down.
const char* const connect_error_text =
    "Unable to connect to the server.\nRun \"zel-stop --kill\" to forcibly terminate the server.";
const char* const bad_response_text =
    "The server returned an unexpected response.\nRun \"zel-stop --kill\" to forcibly terminate the server.";

// Takes the PID the server reported, not the recorded one. It is unsigned so that the saturated
// value 4294967295 prints as such and not as a negative number.
std::string bad_pid_text(unsigned pid) {
    return "The server returned an unexpected process ID: " + std::to_string(pid) +
           ".\nRun \"zel-which\" to determine which instance is running.\n"
           "Run \"zel-stop --purge\" to delete files from the previous run.";
}

// The ID of a process that has just ended and been reaped.
long dead_pid() {
    const pid_t pid = ::fork();
    // _exit skips the exit handlers and stdio flushing that the child inherited from the test
    // program, so no buffered test output is written twice.
    if (pid == 0) ::_exit(0);
    // Until it is reaped, the ended child stays a zombie whose PID still exists. Once waitpid
    // returns, the number names no process, at least until the kernel hands it out again.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// A caller that takes ping by address, as one written against the interface
// does, gets ping() itself: an overload of the same name would make this
// ambiguous and fail the build.
constexpr auto ping_by_address = &ti::Controller::ping;
// The variable is constexpr, so decltype gives a const pointer. The `*const` in the expected type
// is needed for is_same to hold. The return type is pinned as well.
static_assert(std::is_same<decltype(ping_by_address),
                           boost::tuple<bool, boost::optional<std::string>> (ti::Controller::*const)()>::value,
              "&Controller::ping is ping() with no arguments");

// other_name is a live process under another name, as when the recorded PID has been reused. A
// refused connection with it must give the same result as with a dead master.
enum class Master { dead, zel, other_name };

// Member order matters: the controller is built from instance, io and out, so they are declared
// before it and are destroyed after it.
struct Ping : ::testing::Test {
    qozel_test::InstanceDir instance;
    boost::asio::io_service io;
    std::basic_ostringstream<char16_t> out;
    ti::Controller c{io, instance.upath(), &out};
    // Null until record_master starts a process. It is held by the fixture because a local in
    // record_master would be destroyed before ping can look at the PID.
    std::unique_ptr<NamedProcess> process;

    // Writes the master PID record for a master in the given state.
    long record_master(Master m) {
        long pid = 0;
        if (m == Master::dead) {
            pid = dead_pid();
        } else {
            process.reset(new NamedProcess(m == Master::zel ? "zel_master_app" : "zel_worker_app"));
            pid = process->pid();
        }
        instance.write_master_pid(pid);
        // Returned so that a test can put the recorded PID into the server's reply.
        return pid;
    }
    // Converted to UTF-8 so that tests can compare it with plain literals. It returns everything
    // written since the stream was last cleared.
    std::string progress() const { return tav::i18n::ustring_to_utf8(out.str()); }
};

TEST_F(Ping, WithoutRecordsTheServerIsNotRunning) {
    // The server's port is deliberately not recorded in the instance, so ping has no endpoint to
    // go to even though something is listening.
    qozel_test::ScriptServer server;
    // Called through the pointer, so that the form checked at compile time is also used at run
    // time.
    const auto result = (c.*ping_by_address)();
    EXPECT_FALSE(result.get<0>());
    // Tests that the optional is unset, which differs from an empty text: a bare "ack PID" must
    // give a text that is present and empty.
    EXPECT_FALSE(result.get<1>());
    EXPECT_EQ("", progress());
    EXPECT_FALSE(c.is_connected());
}

TEST_F(Ping, OneRecordWithoutTheOtherIsAnInconsistentState) {
    instance.write_master_pid(4242);
    EXPECT_THROW_MSG(c.ping(), ti::ping_pid_without_endpoint_error,
                     "The main PID file exists, but the control endpoint file is missing.\n"
                     "Run \"zel-stop (--kill | --purge)\" to forcibly terminate the\n"
                     "server and/or delete files from the previous run.");

    // A second folder is needed because the first one already holds a PID record.
    qozel_test::InstanceDir other;
    other.write_endpoint(40000);
    ti::Controller d(io, other.upath(), nullptr);
    EXPECT_THROW_MSG(d.ping(), ti::ping_endpoint_without_pid_error,
                     "The control endpoint file exists, but the main PID file is missing.\n"
                     "Run \"zel-stop --purge\" to delete files from the previous run.");
    EXPECT_FALSE(d.is_connected());
}

// Nothing answers on the recorded endpoint.
struct Refused {
    bool started_here;
    Master master;
    enum { not_running, different_host, connect_error } outcome;
};

// WithParamInterface adds GetParam to the shared fixture, which itself stays unparameterised so
// that the TEST_F cases can use it too.
class PingRefused : public Ping, public ::testing::WithParamInterface<Refused> {};

TEST_P(PingRefused, TellsADeadServerFromOneThatNeedsAPerson) {
    const Refused& r = GetParam();
    instance.write_endpoint(qozel_test::unused_port());
    record_master(r.master);
    if (r.started_here) instance.write_last_started_here();

    switch (r.outcome) {
    case Refused::not_running: {
        const auto result = c.ping();
        EXPECT_FALSE(result.get<0>());
        EXPECT_FALSE(result.get<1>());
        break;
    }
    case Refused::different_host:
        EXPECT_THROW_MSG(c.ping(), ti::different_host_error, different_host_text);
        break;
    case Refused::connect_error:
        // Caught by hand because the attached error information is checked as well as the message.
        // An exception of another type leaves this handler and fails the test.
        try {
            c.ping();
            ADD_FAILURE() << "no ping_connect_error";
        } catch (const ti::ping_connect_error& e) {
            EXPECT_EQ(std::string(connect_error_text), e.what());
            // get_error_info returns null when nothing of that type is attached, so the pointer is
            // asserted before it is read.
            const boost::system::error_code* code = boost::get_error_info<ti::root_error_code>(e);
            ASSERT_NE(nullptr, code);
            EXPECT_EQ(boost::asio::error::connection_refused, *code);
            const std::string* message = boost::get_error_info<ti::root_error_message>(e);
            ASSERT_NE(nullptr, message);
            EXPECT_EQ(code->message(), *message);
        }
        break;
    }
    // The progress text is the same for all three outcomes, since they share the refused
    // connection. 111 is ECONNREFUSED on Linux.
    EXPECT_EQ("Connecting to server's control socket...\ndone: Connection refused (111)\n", progress());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PingRefused,
    ::testing::Values(Refused{true, Master::dead, Refused::not_running},
                      Refused{true, Master::other_name, Refused::not_running},
                      Refused{true, Master::zel, Refused::connect_error},
                      // The host check comes first: a missing file never matches.
                      Refused{false, Master::dead, Refused::different_host},
                      Refused{false, Master::zel, Refused::different_host}));

// A server answers on the recorded endpoint. "PID" in a reply stands for
// the recorded master PID.
struct Answer {
    const char* reply;  // empty: the server closes without answering
    Master master;
    enum { running, not_running, bad_response, bad_pid, read_error } outcome;
    // Must be set for running and bad_pid, which build a string or a number from it. The other
    // outcomes do not read it, so their rows pass null.
    const char* text;      // running: the text; bad_pid: the reported PID
};

class PingAnswer : public Ping, public ::testing::WithParamInterface<Answer> {};

TEST_P(PingAnswer, JudgesTheReply) {
    const Answer& a = GetParam();
    qozel_test::ScriptServer server;
    instance.write_endpoint(server.port());
    const long pid = record_master(a.master);
    std::string reply = a.reply;
    const auto at = reply.find("PID");
    // The search is case-sensitive: with a recorded PID of 1234, "ACK PID" is sent as "ACK 1234",
    // while "ack pid" goes out unchanged as an unreadable PID.
    if (at != std::string::npos) reply.replace(at, 3, std::to_string(pid));
    server.then(reply.empty() ? Action::hang_up() : Action::text(reply));

    switch (a.outcome) {
    case Answer::running: {
        const auto result = c.ping();
        EXPECT_TRUE(result.get<0>());
        // Fatal on failure, because the next line dereferences the optional.
        ASSERT_TRUE(result.get<1>());
        // Outer whitespace is trimmed and inner whitespace kept: "   hello  world \t\n" after the
        // PID must become "hello  world", with both middle spaces.
        EXPECT_EQ(std::string(a.text), *result.get<1>());
        EXPECT_TRUE(c.is_connected());
        // Nothing may be left over from a reply of several lines, or it could be taken for the
        // start of the next reply.
        EXPECT_EQ(0u, c.reply_buffer().size());
        break;
    }
    case Answer::not_running: {
        const auto result = c.ping();
        EXPECT_FALSE(result.get<0>());
        EXPECT_FALSE(result.get<1>());
        break;
    }
    case Answer::bad_response:
        EXPECT_THROW_MSG(c.ping(), ti::ping_bad_response, bad_response_text);
        break;
    case Answer::bad_pid:
        EXPECT_THROW_MSG(c.ping(), ti::ping_bad_pid, bad_pid_text(std::stoul(a.text)));
        break;
    case Answer::read_error:
        try {
            c.ping();
            ADD_FAILURE() << "no reply_read_error";
        } catch (const ti::reply_read_error& e) {
            const boost::system::error_code* code = boost::get_error_info<ti::root_error_code>(e);
            ASSERT_NE(nullptr, code);
            // An orderly close by the peer is reported by asio as eof. It surfaces as a read error
            // only while the recorded master is alive; with a dead one the same hang-up means not
            // running.
            EXPECT_EQ(boost::asio::error::eof, *code);
        }
        EXPECT_FALSE(c.is_connected());
        break;
    }
    // Only the first five characters are compared, because the log can go on with further entries
    // such as "close\n".
    EXPECT_EQ("ping\n", server.received().substr(0, 5));
}

// A malformed reply is judged by the master's state: "ACK PID" is a bad response from a live one
// and not running for a dead one. A mismatched PID is reported either way. 4294967296 is one above
// the 32-bit maximum, so it tests the exact edge of saturation.
INSTANTIATE_TEST_SUITE_P(
    Cases, PingAnswer,
    ::testing::Values(
        Answer{"ack PID   hello  world \t\n", Master::zel, Answer::running, "hello  world"},
        Answer{"ack PID\n", Master::zel, Answer::running, ""},
        // Everything received after the PID is the text, further lines too.
        Answer{"ack PID one\ntwo\n", Master::zel, Answer::running, "one\ntwo"},
        Answer{"ACK PID\n", Master::zel, Answer::bad_response, nullptr},
        Answer{"ACK PID\n", Master::dead, Answer::not_running, nullptr},
        Answer{"\n", Master::zel, Answer::bad_response, nullptr},
        Answer{"ack 1\n", Master::zel, Answer::bad_pid, "1"},
        Answer{"ack 1 text\n", Master::dead, Answer::bad_pid, "1"},
        // An acknowledgement without a readable PID counts as a mismatch.
        Answer{"ack\n", Master::dead, Answer::bad_pid, "0"},
        Answer{"ack pid\n", Master::zel, Answer::bad_pid, "0"},
        // Too large for a process ID: the number, saturated, not 0.
        Answer{"ack 99999999999\n", Master::zel, Answer::bad_pid, "4294967295"},
        Answer{"ack 4294967296 x\n", Master::dead, Answer::bad_pid, "4294967295"},
        Answer{"", Master::zel, Answer::read_error, nullptr},
        Answer{"", Master::dead, Answer::not_running, nullptr}));

TEST_F(Ping, ASuccessfulPingWritesItsStepsAndStaysConnected) {
    qozel_test::ScriptServer server;
    instance.write_endpoint(server.port());
    const long pid = record_master(Master::zel);
    server.then(Action::text("ack " + std::to_string(pid) + " v1\n"));
    const auto result = c.ping();
    EXPECT_TRUE(result.get<0>());
    EXPECT_EQ("Connecting to server's control socket...\ndone: Success (0)\n"
              "Sending ping command...\nWaiting for reply...\n",
              progress());
    EXPECT_TRUE(c.is_connected());
    // The whole log must equal "ping\n": the connection is still open, so no "close\n" may follow.
    ASSERT_TRUE(server.wait_until([](const std::string& r, bool) { return r == "ping\n"; }));
    EXPECT_EQ(1, server.connections());
}

TEST_F(Ping, AConnectedControllerIsNeitherReconnectedNorHostChecked) {
    qozel_test::ScriptServer server;
    instance.write_endpoint(server.port());
    // The master is dead on purpose: a matching acknowledgement must be enough for ping to report
    // a running server.
    const long pid = record_master(Master::dead);
    // connect takes no address, so the recorded endpoint is read first.
    c.read_pid_endpoint_files();
    c.connect();
    // Drops what was written so far, so that progress() below shows ping's own steps alone.
    out.str(std::u16string());
    server.then(Action::text("ack " + std::to_string(pid) + "\n"));
    // No last-started file: a host check would throw.
    const auto result = c.ping();
    EXPECT_TRUE(result.get<0>());
    EXPECT_EQ("Sending ping command...\nWaiting for reply...\n", progress());
    // One connection in total, covering both the explicit connect and the ping.
    EXPECT_EQ(1, server.connections());
}

TEST_F(Ping, NoReplyFromALiveMasterIsTheReplyTimeout) {
    qozel_test::ScriptServer server;
    instance.write_endpoint(server.port());
    record_master(Master::zel);
    server.then(Action::silent());
    EXPECT_THROW_MSG(c.ping(), ti::reply_timeout_error,
                     "timeout while waiting for reply from server.\n"
                     "Run \"zel-stop --kill\" to forcibly terminate the server.");
    EXPECT_FALSE(c.is_connected());
    // The server notices the close on its own side, so the test waits for that before it expects
    // "close\n" in the log.
    ASSERT_TRUE(server.wait_peer_closed());
    EXPECT_EQ("ping\nclose\n", server.received());
}

// The caller's timeout replaces the 5-second wait: a silent server is given
// up on well before the fixed ping would give up.
TEST_F(Ping, TheCallersTimeoutBoundsTheWait) {
    qozel_test::ScriptServer server;
    instance.write_endpoint(server.port());
    record_master(Master::zel);
    server.then(Action::silent());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(c.ping_within(boost::posix_time::milliseconds(300)), ti::reply_timeout_error);
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound leaves 10 ms of slack under the 300 ms asked for. The upper bound is the
    // fixed wait, so a call that ignored its argument would fail here.
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::seconds(5))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
