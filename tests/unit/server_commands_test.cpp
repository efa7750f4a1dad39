// Server commands: the command lines, the waits and their progress lines,
// and how the replies are read (status and text).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <ios>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <gtest/gtest.h>

#include "support/elapsed.hpp"
#include "support/fixtures.hpp"
#include "support/instance_fixture.hpp"
#include "support/script_server.hpp"
#include <tav/i18n/convert.hpp>
#include <tav/instance/Controller.hpp>
#include <tav/instance/exceptions.hpp>

namespace ti = tav::instance;
namespace pt = boost::posix_time;
using qozel_test::Action;

namespace {

// Gives each test a fresh scripted server, an instance whose endpoint record points to it, and a
// Controller `c` that writes its progress to `out`. A test queues a reply with `server.then`, runs
// a command, then checks the result, the bytes received or the progress.
struct Commands : ::testing::Test {
    qozel_test::InstanceDir instance;
    qozel_test::ScriptServer server;
    boost::asio::io_service io;
    std::basic_ostringstream<char16_t> out;
    ti::Controller c{io, instance.upath(), &out};

    // Runs after the members are built, so `c` already exists when the record appears. The
    // commands can reach the server only because the record is read later than construction.
    Commands() { instance.write_endpoint(server.port()); }

    std::string progress() const { return tav::i18n::ustring_to_utf8(out.str()); }
    // Waits until the server has received exactly `expected`.
    void expect_received(const std::string& expected) {
        // The command may return before the server has taken in all its bytes, hence the wait. The
        // second comparison shows both texts on a mismatch and catches extra bytes that arrive
        // after the match.
        EXPECT_TRUE(server.wait_until([&](const std::string& r, bool) { return r == expected; }))
            << "received: " << server.received();
        EXPECT_EQ(expected, server.received());
    }
};

struct Line {
    std::function<void(ti::Controller&)> call;
    const char* sent;
};

// Commands already derives from `::testing::Test`, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class CommandLine : public Commands, public ::testing::WithParamInterface<Line> {};

TEST_P(CommandLine, SendsExactlyTheseBytes) {
    // One reply that suits each command in the table: a readable status 0, then two empty lines
    // for those that read texts.
    server.then(Action::text("0\n\n\n"));
    GetParam().call(c);
    expect_received(GetParam().sent);
}

// Targets for the out-parameters of profile. They stand at namespace scope so that the lambdas
// below can use them without a capture; their contents are not checked.
std::string first, second;

// Each argument is preceded by one space, even an empty one: {"a", "", "b"} leaves two spaces
// between a and b, and {""} leaves one at the end of the line. The support_info timeout does not
// show in the bytes sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        Line{[](ti::Controller& c) { c.statistics({}); }, "statistics\n"},
        Line{[](ti::Controller& c) { c.statistics({"a", "b c"}); }, "statistics a b c\n"},
        Line{[](ti::Controller& c) { c.statistics({""}); }, "statistics \n"},
        Line{[](ti::Controller& c) { c.statistics({"a", "", "b"}); }, "statistics a  b\n"},
        Line{[](ti::Controller& c) { c.profile(true, {}, first, second); }, "profile on\n"},
        Line{[](ti::Controller& c) { c.profile(false, {}, first, second); }, "profile off\n"},
        Line{[](ti::Controller& c) { c.profile(true, {"x", "y"}, first, second); }, "profile on x y\n"},
        Line{[](ti::Controller& c) { c.profile_status(first, second); }, "profile\n"},
        Line{[](ti::Controller& c) { c.support_info(boost::none); }, "support_info\n"},
        Line{[](ti::Controller& c) { c.support_info(pt::seconds(5)); }, "support_info\n"},
        // stop closes the connection after the reply.
        Line{[](ti::Controller& c) {
                 // The fixture writes no master PID record, so after the reply there is no process
                 // whose exit stop could wait for.
                 c.read_pid_endpoint_files();
                 c.stop(pt::seconds(5));
             },
             "stop\nclose\n"}));

// Rule B as statistics applies it.
struct StatisticsReply {
    const char* reply;
    // -1 is expected when the first line has no readable number, but a server can send negative
    // numbers too, as the case with -2 shows.
    int status;
    const char* text;
};

class StatisticsRule : public Commands, public ::testing::WithParamInterface<StatisticsReply> {};

TEST_P(StatisticsRule, ReadsTheStatusAndTheSecondLine) {
    server.then(Action::text(GetParam().reply));
    const auto result = c.statistics({});
    EXPECT_EQ(GetParam().status, result.get<0>());
    EXPECT_EQ(std::string(GetParam().text), result.get<1>());
    // Holds for the unreadable replies as well: a missing status does not cost the connection.
    EXPECT_TRUE(c.is_connected());
}

// Blanks before the number are skipped, and words after it as well as any third line are dropped.
// With "busy" there is no status, so the text stays empty even though a second line arrived.
INSTANTIATE_TEST_SUITE_P(Cases, StatisticsRule,
                         ::testing::Values(StatisticsReply{"3 other words\nthe text\n", 3, "the text"},
                                           StatisticsReply{"  -2\nline two\nline three\n", -2, "line two"},
                                           // The second line has not arrived with the first.
                                           StatisticsReply{"3\n", 3, ""},
                                           // Nothing readable as a status.
                                           StatisticsReply{" \t\n", -1, ""},
                                           StatisticsReply{"busy\nline two\n", -1, ""}));

TEST_F(Commands, AStatisticsReplyCompletesAtItsFirstLine) {
    // The second line comes 300 ms after the first. The call does not wait for it, so the text is
    // empty although the server does send one.
    server.then(Action::in_pieces({"4 first\n", "second\n"}, std::chrono::milliseconds(300)));
    const auto result = c.statistics({});
    EXPECT_EQ(4, result.get<0>());
    EXPECT_EQ("", result.get<1>());
}

// Rule B as profile and profile_status apply it; the out-parameters start
// as "keep1" and "keep2".
struct ProfileReply {
    const char* reply;
    int status;
    // An empty string means that the call emptied the parameter; "keep1" or "keep2" means that it
    // left the parameter alone.
    const char* first;
    const char* second;
};

class ProfileRule : public Commands, public ::testing::WithParamInterface<ProfileReply> {};

TEST_P(ProfileRule, FillsTheTwoTexts) {
    for (int call = 0; call < 2; ++call) {
        server.then(Action::text(GetParam().reply));
        // Set anew in each round, so that profile_status cannot pass on texts that profile left
        // behind.
        std::string one = "keep1", two = "keep2";
        const int status = call == 0 ? c.profile(true, {}, one, two) : c.profile_status(one, two);
        EXPECT_EQ(GetParam().status, status) << GetParam().reply;
        EXPECT_EQ(std::string(GetParam().first), one) << GetParam().reply;
        EXPECT_EQ(std::string(GetParam().second), two) << GetParam().reply;
    }
}

// The texts behave as with two std::getline calls in a row: the first read that finds no line
// empties its target, and a read after that leaves its target alone. So "2\n" gives "" and
// "keep2". Without a status neither is touched.
INSTANTIATE_TEST_SUITE_P(Cases, ProfileRule,
                         ::testing::Values(ProfileReply{"0 ok\non\nsamples 12\n", 0, "on", "samples 12"},
                                           ProfileReply{"1\nfirst only\n", 1, "first only", ""},
                                           ProfileReply{"2\n", 2, "", "keep2"},
                                           ProfileReply{"off\nfirst\nsecond\n", -1, "keep1", "keep2"}));

// Rule A as stop and support_info apply it.
TEST_F(Commands, SupportInfoKeepsEveryByteAfterTheStatus) {
    struct Case {
        const char* reply;
        int status;
        const char* text;
    };
    // The text starts right behind the last digit: " 12 a b\nc\n" gives status 12 and " a b\nc\n",
    // with the space and both line feeds kept.
    for (const Case& k : {Case{"7\n", 7, "\n"}, Case{"0\nword\n", 0, "\nword\n"},
                          Case{" 12 a b\nc\n", 12, " a b\nc\n"}}) {
        server.then(Action::text(k.reply));
        const auto result = c.support_info(boost::none);
        EXPECT_EQ(k.status, result.get<0>()) << k.reply;
        EXPECT_EQ(std::string(k.text), result.get<1>()) << k.reply;
        // Bytes left in the buffer would be taken for the start of the next reply, since the three
        // rounds share one connection.
        EXPECT_EQ(0u, c.reply_buffer().size());
    }
    EXPECT_TRUE(c.is_connected());
}

TEST_F(Commands, ARuleAReplyWithoutStatusThrowsAndStopHasNotDisconnected) {
    server.then(Action::text("x\n"));
    EXPECT_THROW(c.support_info(pt::seconds(5)), std::ios_base::failure);

    c.read_pid_endpoint_files();
    server.then(Action::text("stopping\n"));
    EXPECT_THROW(c.stop(pt::seconds(5)), std::ios_base::failure);
    EXPECT_TRUE(c.is_connected());
    // Both commands went over the same connection, and no "close" follows "stop": the exception
    // left stop before it got to disconnecting.
    expect_received("support_info\nstop\n");
}

TEST_F(Commands, ProgressLinesNameTheTimeout) {
    server.then(Action::text("0\n"));
    c.support_info(pt::milliseconds(1500));
    server.then(Action::text("0\n"));
    c.support_info(boost::none);
    // The connecting lines appear once, because the second command reuses the connection. A
    // timeout of 1500 ms is printed with its fraction, as 00:00:01.500000.
    EXPECT_EQ("Connecting to server's control socket...\ndone: Success (0)\n"
              "waiting for response from the server.. (timeout = 00:00:01.500000)\n"
              "waiting for response from the server.. (no timeout)\n",
              progress());
}

TEST_F(Commands, StopDisconnectsAndWaitsForTheMasterToExit) {
    // A master that exits a little after the reply.
    const pid_t master = ::fork();
    if (master == 0) {
        ::usleep(400 * 1000);
        ::_exit(0);
    }
    instance.write_master_pid(master);
    c.read_pid_endpoint_files();
    c.connect();
    // Connecting beforehand and emptying the stream leaves only stop's own line to compare, and
    // keeps the connecting out of the measured time.
    out.str(std::u16string());

    server.then(Action::text("0 bye\n"));
    const qozel_test::Stopwatch watch;
    const auto result = c.stop(pt::seconds(30));
    const long long waited_ms = watch.ms();
    int status = 0;
    // Returns the child's PID only if nobody has reaped it yet, so stop must notice the exit
    // without collecting the child itself.
    EXPECT_EQ(master, ::waitpid(master, &status, 0));

    EXPECT_EQ(0, result.get<0>());
    EXPECT_EQ(" bye\n", result.get<1>());
    // The child's 400 ms begin at the fork, before the stopwatch starts, so the limit is lower to
    // leave room for the steps in between.
    EXPECT_GE(waited_ms, 300) << "ms";
    EXPECT_FALSE(c.is_connected());
    EXPECT_EQ("waiting for stop... (timeout = 00:00:30)\n", progress());
    expect_received("stop\nclose\n");
}

TEST_F(Commands, StopWithoutTimeoutOrProgressStream) {
    ti::Controller quiet(io, instance.upath(), nullptr);
    quiet.read_pid_endpoint_files();
    quiet.master_pid = boost::none;  // nothing to wait for
    // The reply comes 100 ms late, so the call has to wait for it even though it was given no
    // timeout.
    server.then(Action::late("5\n", std::chrono::milliseconds(100)));
    const auto result = quiet.stop(boost::none);
    EXPECT_EQ(5, result.get<0>());
    EXPECT_EQ("\n", result.get<1>());
    EXPECT_FALSE(quiet.is_connected());
}

TEST_F(Commands, CommandsOnAStoppedInstanceThrowWithoutConnecting) {
    // Unlike the fixture's instance, this one has no endpoint record, and that is what makes it
    // count as stopped.
    qozel_test::InstanceDir stopped;
    ti::Controller d(io, stopped.upath(), &out);
    std::string one, two;
    EXPECT_THROW_MSG(d.statistics({}), ti::instance_is_stopped_error, "This instance is stopped.");
    EXPECT_THROW_MSG(d.profile(true, {}, one, two), ti::instance_is_stopped_error, "This instance is stopped.");
    EXPECT_THROW_MSG(d.profile_status(one, two), ti::instance_is_stopped_error, "This instance is stopped.");
    EXPECT_FALSE(d.is_connected());
    // Not even the "Connecting" line was written, so the commands gave up before trying to
    // connect.
    EXPECT_EQ("", progress());
}

// An argument that would end the command line early (a line feed, a
// carriage return, a NUL) is refused, and nothing reaches the server.
TEST_F(Commands, ArgumentsThatWouldEndTheLineAreRefusedAndNothingIsSent) {
    std::string one, two;
    // The length 6 counts x, the NUL and the four letters of stop. Without it the string would end
    // at the NUL and hold just x.
    for (const std::string& bad : {std::string("x\nstop"), std::string("x\rstop"), std::string("x\0stop", 6)}) {
        SCOPED_TRACE(bad.size());
        // The bad argument comes second, so checking only the first is not enough. Sent as it is,
        // the line feed case would reach the server as two commands, "statistics ok x" and "stop".
        EXPECT_THROW(c.statistics({"ok", bad}), std::invalid_argument);
        EXPECT_THROW(c.profile(true, {bad}, one, two), std::invalid_argument);
    }
    // The arguments are checked before the Controller connects, so a refused call leaves no open
    // connection behind.
    EXPECT_FALSE(c.is_connected());
    EXPECT_EQ("", server.received());
}

}  // namespace
