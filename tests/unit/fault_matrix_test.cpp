// The fault matrix: the control channel (through ping, which waits 5
// seconds, and support_info without a timeout, which waits as long as the
// connection lives) and which, each against a loopback peer that misbehaves
// in one way. Every row states the outcome, the time it may take and, where
// the peer floods, the memory it may cost; afterwards the same Controller
// must work against a peer that answers well on the same address.
//
// The table in docs/hostile-input.md is this one.
#include <chrono>
#include <cstddef>
#include <functional>
#include <ios>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <tav/instance/Controller.hpp>
#include <tav/instance/diagnosis.hpp>
#include <tav/instance/exceptions.hpp>

#include "support/elapsed.hpp"
#include "support/fixtures.hpp"
#include "support/hostile_peer.hpp"
#include "support/instance_fixture.hpp"
#include "support/named_process.hpp"
#include "which_response.hpp"

namespace {

namespace ti = tav::instance;
using qozel_test::HostilePeer;
using Behaviour = HostilePeer::Behaviour;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Stands for the master's process ID in a row's bytes and outcome.
const std::string pid_mark = "<PID>";

enum class Operation { ping, untimed, which };

struct Row {
    const char* name;
    Operation operation;
    Behaviour behaviour;
    std::string bytes;           // what the peer sends (drip, send_then_*, reset)
    std::size_t flood_bytes;     // how much it floods
    std::string outcome;         // what the operation comes to
    milliseconds at_least;       // the outcome is not reached sooner
    milliseconds at_most;        // nor later
    bool connected_after;        // the control socket is still open afterwards
    std::string or_outcome = {}; // another outcome that is as good, where the
                                 // machine's speed decides between the two
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::string with_pid(std::string text, long pid) {
    for (std::string::size_type at; (at = text.find(pid_mark)) != std::string::npos;)
        text.replace(at, pid_mark.size(), std::to_string(pid));
    return text;
}

// What an operation came to, as one comparable text.
std::string outcome_of(const std::function<std::string()>& operation) {
    try {
        return operation();
    } catch (const ti::reply_read_error& e) {
        const std::string* root = boost::get_error_info<ti::root_error_message>(e);
        return std::string("reply_read_error: ") + e.what() + " [" + (root ? *root : "no root error") + "]";
    } catch (const ti::reply_timeout_error& e) {
        return std::string("reply_timeout_error: ") + e.what();
    } catch (const ti::ping_bad_pid& e) {
        return std::string("ping_bad_pid: ") + e.what();
    } catch (const ti::ping_bad_response& e) {
        return std::string("ping_bad_response: ") + e.what();
    } catch (const ti::which_content_length_header_missing_error& e) {
        return std::string("which_content_length_header_missing_error: ") + e.what();
    } catch (const std::ios_base::failure&) {
        return "ios_base::failure";
    } catch (const boost::system::system_error& e) {
        return std::string("system_error: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    } catch (const boost::bad_lexical_cast&) {
        return "bad_lexical_cast";
    }
}

std::string ping_outcome(ti::Controller& c) {
    const auto result = c.ping();
    return result.get<0>() ? "ping: true, " + *result.get<1>() : "ping: false";
}

std::string untimed_outcome(ti::Controller& c) {
    const auto result = c.support_info(boost::none);
    std::string text = result.get<1>();
    for (std::string::size_type at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, "\\n");
    return "status " + std::to_string(result.get<0>()) + ", text " + text;
}

std::string which_outcome(ti::Controller& c) {
    const boost::optional<tav::util::upath> root = c.which();
    return root ? "path: " + root->utf8() : "none";
}

const std::string instance_root = "/srv/instance/a";  // 15 bytes
const std::string good_http =
    "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n" + instance_root;
const std::string timeout_text =
    "timeout while waiting for reply from server.\nRun \"zel-stop --kill\" to forcibly terminate the server.";
const std::string invalid_length = "runtime_error: tav-which failed because the HTTP response has an invalid Content-Length: ";

const milliseconds at_once{0};
const milliseconds ping_wait{5000};
const milliseconds which_limit = std::chrono::duration_cast<milliseconds>(ti::detail::response_time_limit);
// Room for a loaded machine and the sanitizers on top of each bound: a
// wait that overruns by this much is a hang, not a slow machine.
const milliseconds slack{qozel_test::load_slack_ms};
const std::size_t reply_limit = ti::Controller::max_reply_size;

std::vector<Row> rows() {
    const std::size_t over_limit = reply_limit + (1u << 20);
    const std::string http_ok = "HTTP/1.1 200 OK\r\n";
    return {
        // --- control channel, timed (ping: 5 seconds) -------------------------
        {"ping_never_answers", Operation::ping, Behaviour::never_answer, "", 0,
         "reply_timeout_error: " + timeout_text, ping_wait, ping_wait + slack, false},
        {"ping_closes_at_once", Operation::ping, Behaviour::close_at_once, "", 0,
         "reply_read_error: error while reading reply [End of file]", at_once, slack, false},
        {"ping_closes_mid_line", Operation::ping, Behaviour::send_then_close, "ack " + pid_mark, 0,
         "reply_read_error: error while reading reply [End of file]", at_once, slack, false},
        {"ping_one_byte_a_second", Operation::ping, Behaviour::drip, "ack " + pid_mark + " ok\n", 0,
         "reply_timeout_error: " + timeout_text, ping_wait, ping_wait + slack, false},
        // Whether 64 MiB arrive within the 5-second wait depends on the
        // machine (a sanitizer build under load may not get there): the
        // buffer limit or the deadline ends the wait, and both are bounded.
        {"ping_floods_without_line_feed", Operation::ping, Behaviour::flood, "", over_limit,
         "reply_read_error: error while reading reply [Element not found]", at_once, seconds(15) + slack, false,
         "reply_timeout_error: " + timeout_text},
        {"ping_resets", Operation::ping, Behaviour::reset, "", 0,
         "reply_read_error: error while reading reply [Connection reset by peer]", at_once, slack, false},

        // --- control channel, untimed (support_info without a timeout) --------
        {"untimed_closes_at_once", Operation::untimed, Behaviour::close_at_once, "", 0,
         "system_error: read_until: End of file", at_once, slack, true},
        {"untimed_closes_mid_line", Operation::untimed, Behaviour::send_then_close, "0 partial", 0,
         "system_error: read_until: End of file", at_once, slack, true},
        {"untimed_one_byte_every_half_second", Operation::untimed, Behaviour::drip, "7\n", 0,
         "status 7, text \\n", milliseconds(500), milliseconds(500) + slack, true},
        {"untimed_floods_without_line_feed", Operation::untimed, Behaviour::flood, "", over_limit,
         "system_error: read_until: Element not found", at_once, seconds(15) + slack, true},
        {"untimed_resets", Operation::untimed, Behaviour::reset, "", 0,
         "system_error: read_until: Connection reset by peer", at_once, slack, true},

        // --- which --------------------------------------------------------------
        {"which_never_answers", Operation::which, Behaviour::never_answer, "", 0,
         "system_error: read_until: Connection timed out", which_limit, which_limit + slack, false},
        {"which_closes_at_once", Operation::which, Behaviour::close_at_once, "", 0,
         "system_error: read_until: End of file", at_once, slack, false},
        {"which_closes_mid_line", Operation::which, Behaviour::send_then_close, http_ok + "Content-Le", 0,
         "system_error: read_until: End of file", at_once, slack, false},
        {"which_one_byte_a_second", Operation::which, Behaviour::drip, good_http, 0,
         "system_error: read_until: Connection timed out", which_limit, which_limit + slack, false},
        {"which_floods_without_line_feed", Operation::which, Behaviour::flood, "", 32u << 20,
         "runtime_error: tav-which failed because the HTTP response headers are longer than 65536 bytes", at_once,
         slack, false},
        {"which_resets", Operation::which, Behaviour::reset, http_ok, 0,
         "system_error: read_until: Connection reset by peer", at_once, slack, false},
        {"which_huge_content_length", Operation::which, Behaviour::send_then_close,
         http_ok + "Content-Length: 2147483647\r\n\r\n" + instance_root, 0,
         invalid_length + "2147483647 (more than 1048576 bytes)", at_once, slack, false},
        {"which_content_length_beyond_int", Operation::which, Behaviour::send_then_close,
         http_ok + "Content-Length: 99999999999\r\n\r\n" + instance_root, 0, "bad_lexical_cast", at_once, slack,
         false},
        {"which_negative_content_length", Operation::which, Behaviour::send_then_close,
         http_ok + "Content-Length: -1\r\n\r\n" + instance_root, 0, invalid_length + "-1 (negative)", at_once, slack,
         false},
        {"which_content_length_too_small", Operation::which, Behaviour::send_then_close,
         http_ok + "Content-Length: 4\r\n\r\n" + instance_root, 0,
         invalid_length + "4 (fewer than the 15 body bytes received)", at_once, slack, false},
        {"which_two_content_lengths_that_disagree", Operation::which, Behaviour::send_then_close,
         http_ok + "Content-Length: 4\r\nContent-Length: 15\r\n\r\n" + instance_root, 0,
         "runtime_error: tav-which failed because the HTTP response has Content-Length headers that disagree: "
         "4 and 15",
         at_once, slack, false},
        {"which_not_a_success", Operation::which, Behaviour::send_then_close,
         "HTTP/1.0 404 File not found\r\nContent-Length: 15\r\n\r\n" + instance_root, 0,
         "runtime_error: tav-which failed because the HTTP response is not a success: \"HTTP/1.0 404 File not "
         "found\"",
         at_once, slack, false},
        {"which_headers_then_silence", Operation::which, Behaviour::send_then_hold,
         http_ok + "Content-Length: 15\r\n\r\n", 0, "system_error: read: Connection timed out", which_limit,
         which_limit + slack, false},
        {"which_part_of_the_body_then_silence", Operation::which, Behaviour::send_then_hold,
         http_ok + "Content-Length: 15\r\n\r\n/srv/", 0, "system_error: read: Connection timed out", which_limit,
         which_limit + slack, false},
    };
}

class FaultMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, OutcomeBoundsAndRecovery) {
    const Row& row = GetParam();
    // A live master process, so that ping reports what it saw instead of
    // concluding that the server is gone.
    qozel_test::NamedProcess master("zel_master_app");
    const std::string good_ping = "ack " + std::to_string(master.pid()) + " ok\n";

    HostilePeer::Misbehaviour misbehaviour;
    misbehaviour.behaviour = row.behaviour;
    misbehaviour.bytes = with_pid(row.bytes, master.pid());
    misbehaviour.flood_bytes = row.flood_bytes;
    if (row.operation == Operation::untimed) misbehaviour.interval = milliseconds(500);
    const bool http = row.operation == Operation::which;
    HostilePeer peer(http ? HostilePeer::Protocol::http : HostilePeer::Protocol::control, misbehaviour,
                     http ? good_http : good_ping);

    qozel_test::InstanceDir instance(
        http ? std::vector<std::string>{"--http 127.0.0.1:" + std::to_string(peer.port())} : std::vector<std::string>{});
    instance.write_endpoint(peer.port());
    instance.write_master_pid(master.pid());
    boost::asio::io_service io;
    ti::Controller c(io, instance.upath(), nullptr);

    const std::function<std::string()> operation = [&] {
        switch (row.operation) {
        case Operation::ping: return ping_outcome(c);
        case Operation::untimed: return untimed_outcome(c);
        case Operation::which: return which_outcome(c);
        }
        return std::string();
    };

    const auto start = std::chrono::steady_clock::now();
    const std::string outcome = outcome_of(operation);
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);

    if (row.or_outcome.empty() || outcome != row.or_outcome) {
        EXPECT_EQ(with_pid(row.outcome, master.pid()), outcome);
    }
    EXPECT_GE(took.count(), (row.at_least - milliseconds(20)).count()) << "ms";
    EXPECT_LE(took.count(), row.at_most.count()) << "ms";
    // Memory: the reply buffer never grows beyond its maximum, and which
    // stops reading a flood long before the peer is done.
    EXPECT_LE(c.reply_buffer().size(), reply_limit);
    if (http && row.behaviour == Behaviour::flood) {
        EXPECT_LT(peer.hostile_bytes_sent(), row.flood_bytes);
    }
    if (!http) {
        EXPECT_EQ(row.connected_after, c.is_connected());
    }

    // The same Controller works against a good answer on the same address;
    // a connection left open by an untimed wait is closed first.
    if (c.is_connected()) c.disconnect();
    if (http) {
        EXPECT_EQ("path: " + instance_root, outcome_of([&] { return which_outcome(c); }));
    } else {
        EXPECT_EQ("ping: true, ok", outcome_of([&] { return ping_outcome(c); }));
    }
    EXPECT_EQ(2, peer.connections());
}

// A diagnosis that takes the scan of the process table only where it can
// change the verdict gives the verdict of the full one, against each row's
// misbehaving peer and then against its good answer; where the verdict is
// running, it has not scanned.
TEST_P(FaultMatrix, LazyDiagnosisGivesTheFullVerdict) {
    const Row& row = GetParam();
    const bool http = row.operation == Operation::which;

    // One instance, master and peer for each way of diagnosing, alike but
    // for the folder and the ports, so that each meets the misbehaviour on
    // its first connection. The master runs in its instance's folder. Where
    // the HTTP peer misbehaves, the control endpoint answers the ping well.
    struct side {
        qozel_test::InstanceDir instance;
        qozel_test::NamedProcess master;
        std::string good_ping;
        HostilePeer peer;
        HostilePeer control;

        static HostilePeer::Misbehaviour misbehaviour(const Row& row, long pid) {
            HostilePeer::Misbehaviour m;
            m.behaviour = row.behaviour;
            m.bytes = with_pid(row.bytes, pid);
            m.flood_bytes = row.flood_bytes;
            if (row.operation == Operation::untimed) m.interval = milliseconds(500);
            return m;
        }
        static HostilePeer::Misbehaviour answers_well(const std::string& good_ping) {
            HostilePeer::Misbehaviour m;
            m.behaviour = Behaviour::send_then_hold;
            m.bytes = good_ping;
            return m;
        }
        side(const Row& row, bool http)
            : master("zel_master_app", instance.str()), good_ping("ack " + std::to_string(master.pid()) + " ok\n"),
              peer(http ? HostilePeer::Protocol::http : HostilePeer::Protocol::control,
                   misbehaviour(row, master.pid()), http ? good_http : good_ping),
              control(HostilePeer::Protocol::control, answers_well(good_ping), good_ping) {
            if (http) qozel_test::write_file(instance.file("config/main_config"),
                                             "--http 127.0.0.1:" + std::to_string(peer.port()) + "\n");
            instance.write_endpoint(http ? control.port() : peer.port());
            instance.write_master_pid(master.pid());
        }
    };
    side lazy(row, http), full(row, http);

    for (const char* answer : {"misbehaving", "good"}) {
        SCOPED_TRACE(std::string(answer) + " answer");
        const auto deadline = std::chrono::steady_clock::now() + seconds(30);
        ti::lazy_scan scan;
        const ti::diagnosis by_lazy = ti::diagnose(lazy.instance.upath(), deadline, scan);
        const ti::diagnosis by_full = ti::diagnose(full.instance.upath(), deadline, ti::scan_processes());
        EXPECT_EQ(ti::state_name(by_full.state), std::string(ti::state_name(by_lazy.state)));
        EXPECT_EQ(ti::remedy_name(by_full.action), std::string(ti::remedy_name(by_lazy.action)));
        if (by_full.state == ti::instance_state::running) {
            EXPECT_FALSE(scan.taken());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
