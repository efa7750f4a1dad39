// The control channel: connecting, command lines, the untimed and timed
// reply waits, the reply buffer and the progress lines.
#include <chrono>
#include <istream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/system/system_error.hpp>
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
using boost::asio::ip::tcp;
using qozel_test::Action;
using std::chrono::milliseconds;

namespace {

const char* const timeout_text =
    "timeout while waiting for reply from server.\nRun \"zel-stop --kill\" to forcibly terminate the server.";

// A Controller on a fresh instance, a script server, and the progress lines.
struct Channel : ::testing::Test {
    qozel_test::InstanceDir instance;
    qozel_test::ScriptServer server;
    boost::asio::io_service io;
    std::basic_ostringstream<char16_t> out;
    ti::Controller c{io, instance.upath(), &out};

    void aim_at_server() {
        c.control_endpoint = tcp::endpoint(boost::asio::ip::address_v4::loopback(), server.port());
    }
    void connect_to_server() {
        aim_at_server();
        c.connect();
        clear_progress();
    }
    std::string progress() const { return tav::i18n::ustring_to_utf8(out.str()); }
    void clear_progress() { out.str(std::u16string()); }
    // Empties the reply buffer and returns what it held.
    std::string drain_reply() {
        return std::string(std::istreambuf_iterator<char>(&c.reply_buffer()), std::istreambuf_iterator<char>());
    }
    std::string next_line() {
        std::istream in(&c.reply_buffer());
        std::string line;
        std::getline(in, line);
        return line;
    }
};

TEST_F(Channel, ConnectWritesBothProgressLinesAndOpensTheSocket) {
    aim_at_server();
    boost::system::error_code ec = boost::asio::error::eof;
    c.connect(ec);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(c.is_connected());
    EXPECT_EQ("Connecting to server's control socket...\ndone: Success (0)\n", progress());
    EXPECT_TRUE(server.wait_connections(1));
    EXPECT_EQ("", server.received());
}

TEST_F(Channel, RefusedConnectLeavesTheSocketOpenAndThrowsFromTheThrowingForm) {
    c.control_endpoint = tcp::endpoint(boost::asio::ip::address_v4::loopback(), qozel_test::unused_port());
    boost::system::error_code ec;
    c.connect(ec);
    EXPECT_EQ(boost::asio::error::connection_refused, ec);
    EXPECT_EQ("Connecting to server's control socket...\ndone: Connection refused (111)\n", progress());
    EXPECT_TRUE(c.is_connected());

    c.disconnect();
    EXPECT_FALSE(c.is_connected());
    try {
        c.connect();
        ADD_FAILURE() << "connect() did not throw";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(boost::asio::error::connection_refused, e.code());
        EXPECT_EQ(std::string("Connection refused"), e.what());
    }
}

TEST_F(Channel, ConnectWithoutAnEndpointConnectsNowhere) {
    boost::system::error_code ec;
    c.connect(ec);
    EXPECT_EQ(boost::asio::error::not_connected, ec);
    EXPECT_FALSE(c.is_connected());
    EXPECT_EQ("Connecting to server's control socket...\ndone: Transport endpoint is not connected (107)\n",
              progress());
    try {
        c.connect();
        ADD_FAILURE() << "connect() did not throw";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(boost::asio::error::not_connected, e.code());
    }
    EXPECT_EQ(0, server.connections());
}

TEST_F(Channel, DisconnectSendsCloseAndClosesTheSocket) {
    connect_to_server();
    c.disconnect();
    EXPECT_FALSE(c.is_connected());
    EXPECT_TRUE(server.wait_peer_closed());
    EXPECT_EQ("close\n", server.received());
    EXPECT_EQ("", progress());
}

TEST_F(Channel, DisconnectOnAClosedSocketReportsTheFailedSendOnly) {
    EXPECT_NO_THROW(c.disconnect());
    EXPECT_EQ("Error: Bad file descriptor (9)\n", progress());
    EXPECT_FALSE(c.is_connected());
}

TEST_F(Channel, SendCommandWritesTheLineUnchanged) {
    connect_to_server();
    const std::string line("statistics a \xc3\xa9 \n", 17);
    c.send_command(line);
    boost::system::error_code ec;
    c.send_command("two\n", ec);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(server.wait_until([&](const std::string& r, bool) { return r == line + "two\n"; }));
    EXPECT_EQ(line + "two\n", server.received());
}

TEST_F(Channel, SendCommandOnAClosedSocketFails) {
    try {
        c.send_command("ping\n");
        ADD_FAILURE() << "send_command did not throw";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(boost::asio::error::bad_descriptor, e.code());
        EXPECT_EQ(std::string("write: Bad file descriptor"), e.what());
    }
    boost::system::error_code ec;
    c.send_command("ping\n", ec);
    EXPECT_EQ(boost::asio::error::bad_descriptor, ec);
    EXPECT_EQ("", progress());
}

TEST_F(Channel, TimedWaitReturnsWithTheReplyAndLeavesTheServiceReady) {
    connect_to_server();
    server.then(Action::text("0 ok\n"));
    c.send_command("statistics\n");
    c.timed_wait_for_reply(pt::seconds(5));
    EXPECT_EQ("0 ok\n", drain_reply());
    EXPECT_TRUE(c.is_connected());
    // The cancelled timer's completion ran inside the call; the service was
    // reset and holds no work.
    EXPECT_FALSE(io.stopped());
    EXPECT_EQ(0u, io.poll());
    EXPECT_EQ("", progress());
}

TEST_F(Channel, WaitsGatherAReplySentInPiecesOrLate) {
    connect_to_server();
    server.then(Action::in_pieces({"12 ", "hel", "lo\n"}, milliseconds(40)));
    c.send_command("a\n");
    c.timed_wait_for_reply(pt::seconds(5));
    EXPECT_EQ("12 hello\n", drain_reply());

    server.then(Action::late("late\n", milliseconds(300)));
    c.send_command("b\n");
    c.timed_wait_for_reply(pt::seconds(5));
    EXPECT_EQ("late\n", drain_reply());

    server.then(Action::in_pieces({"un", "timed\n"}, milliseconds(40)));
    c.send_command("c\n");
    c.wait_for_reply();
    EXPECT_EQ("untimed\n", drain_reply());
}

TEST_F(Channel, LinesReceivedTogetherStayInTheBufferForTheNextReader) {
    connect_to_server();
    server.then(Action::text("1 first\n2 second\n"));
    c.send_command("x\n");
    c.timed_wait_for_reply(pt::seconds(5));
    EXPECT_EQ("1 first", next_line());
    // The second line is already there: both waits return without the
    // socket delivering anything.
    c.timed_wait_for_reply(pt::seconds(5));
    c.wait_for_reply();
    EXPECT_EQ("2 second", next_line());
    EXPECT_EQ("x\n", server.received());
    EXPECT_TRUE(c.is_connected());
}

TEST_F(Channel, TimedWaitWithoutAnswerTimesOutAndDisconnects) {
    connect_to_server();
    server.then(Action::silent());
    c.send_command("ping\n");
    const qozel_test::Stopwatch watch;
    try {
        c.timed_wait_for_reply(pt::milliseconds(300));
        ADD_FAILURE() << "no timeout";
    } catch (const ti::reply_timeout_error& e) {
        EXPECT_EQ(std::string(timeout_text), e.what());
        EXPECT_EQ(nullptr, boost::get_error_info<ti::root_error_code>(e));
    }
    const long long waited_ms = watch.ms();
    EXPECT_GE(waited_ms, 290) << "ms";
    EXPECT_LT(waited_ms, 300 + qozel_test::load_slack_ms) << "ms";
    EXPECT_EQ("timed out while reading reply\n", progress());
    EXPECT_FALSE(c.is_connected());
    EXPECT_TRUE(server.wait_peer_closed());
    EXPECT_EQ("ping\nclose\n", server.received());
    EXPECT_FALSE(io.stopped());
    EXPECT_EQ(0u, io.poll());
}

TEST_F(Channel, ServerClosingWithoutAnswerFailsBothWaits) {
    connect_to_server();
    server.then(Action::hang_up());
    c.send_command("ping\n");
    try {
        c.timed_wait_for_reply(pt::seconds(5));
        ADD_FAILURE() << "no read error";
    } catch (const ti::reply_read_error& e) {
        EXPECT_EQ(std::string("error while reading reply"), e.what());
        const boost::system::error_code* code = boost::get_error_info<ti::root_error_code>(e);
        ASSERT_NE(nullptr, code);
        EXPECT_EQ(boost::asio::error::eof, *code);
        const std::string* message = boost::get_error_info<ti::root_error_message>(e);
        ASSERT_NE(nullptr, message);
        EXPECT_EQ(code->message(), *message);
    }
    EXPECT_FALSE(c.is_connected());

    c.connect();
    server.then(Action::hang_up());
    c.send_command("ping\n");
    try {
        c.wait_for_reply();
        ADD_FAILURE() << "no read error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(boost::asio::error::eof, e.code());
        EXPECT_EQ("read_until: End of file", std::string(e.what()));
    }
    // The untimed wait leaves the socket as it was.
    EXPECT_TRUE(c.is_connected());
}

TEST_F(Channel, TimedWaitOnAClosedSocketFailsEvenWithALineInTheBuffer) {
    std::ostream(&c.reply_buffer()) << "held\n";
    try {
        c.timed_wait_for_reply(pt::seconds(5));
        ADD_FAILURE() << "no read error";
    } catch (const ti::reply_read_error& e) {
        const boost::system::error_code* code = boost::get_error_info<ti::root_error_code>(e);
        ASSERT_NE(nullptr, code);
        EXPECT_EQ(boost::asio::error::bad_descriptor, *code);
    }
    // No close command was attempted on the closed socket.
    EXPECT_EQ("", progress());
    // The untimed wait only looks at the buffer.
    EXPECT_NO_THROW(c.wait_for_reply());
    EXPECT_EQ("held\n", drain_reply());
}

TEST_F(Channel, FloodWithoutLineFeedStopsAtTheBufferLimit) {
    connect_to_server();
    server.then(Action::flood_without_line_feed(ti::Controller::max_reply_size + (1u << 20)));
    c.send_command("ping\n");
    try {
        c.timed_wait_for_reply(pt::seconds(20));
        ADD_FAILURE() << "no read error";
    } catch (const ti::reply_read_error& e) {
        const boost::system::error_code* code = boost::get_error_info<ti::root_error_code>(e);
        ASSERT_NE(nullptr, code);
        EXPECT_EQ(boost::asio::error::not_found, *code);
    }
    EXPECT_EQ(ti::Controller::max_reply_size, c.reply_buffer().size());
    EXPECT_FALSE(c.is_connected());
    c.reply_buffer().consume(c.reply_buffer().size());

    c.connect();
    server.then(Action::flood_without_line_feed(ti::Controller::max_reply_size + (1u << 20)));
    c.send_command("ping\n");
    try {
        c.wait_for_reply();
        ADD_FAILURE() << "no read error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(boost::asio::error::not_found, e.code());
        EXPECT_EQ(0, std::string(e.what()).rfind("read_until: ", 0));
    }
    EXPECT_EQ(ti::Controller::max_reply_size, c.reply_buffer().size());
}

// A wait left by the read handler's exception can leave its timer's
// completion queued, already expired; it must not end the next wait.
TEST_F(Channel, CompletionsOfAnEarlierWaitDoNotEndTheNextOne) {
    for (int round = 0; round < 20; ++round) {
        connect_to_server();
        server.then(Action::hang_up());
        c.send_command("bye\n");
        ASSERT_TRUE(server.wait_peer_closed());
        // Let the end of file reach this side before the wait starts.
        std::this_thread::sleep_for(milliseconds(20));
        EXPECT_THROW(c.timed_wait_for_reply(pt::microseconds(0)), std::runtime_error);
        EXPECT_FALSE(c.is_connected());

        c.connect();
        server.then(Action::text("0 ok\n"));
        c.send_command("statistics\n");
        ASSERT_NO_THROW(c.timed_wait_for_reply(pt::seconds(5))) << "round " << round;
        EXPECT_EQ("0 ok\n", drain_reply());
        c.disconnect();
    }
}

}  // namespace
