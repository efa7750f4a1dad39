// The control transport: the control endpoint read as an address once, and
// the one client that sends the ping and the stop command to it.
#include "control_client.hpp"

#include <ostream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "reply_parsing.hpp"
#include "trimmed.hpp"

namespace tav {
namespace instance {
namespace detail {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::steady_clock;

// The most bytes read from a reply line.
constexpr std::size_t reply_limit = 64 * 1024;

}  // namespace

boost::optional<tcp::endpoint> control_address(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return boost::none;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return boost::none;
    try {
        return tcp::endpoint(address, static_cast<unsigned short>(std::stoul(text.substr(colon + 1))));
    } catch (const std::exception&) {
        return boost::none;
    }
}

boost::optional<tcp::endpoint> control_address(const diagnosis& d) {
    if (!d.control_endpoint) return boost::none;
    return control_address(*d.control_endpoint);
}

std::string control_address_text(const tcp::endpoint& e) {
    const std::string address = e.address().to_string();
    return (e.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(e.port());
}

control_exchange send_command(const tcp::endpoint& address, const std::string& line,
                              const steady_clock::time_point& deadline) {
    control_exchange result;
    asio::io_context io;
    tcp::socket socket(io);
    asio::steady_timer timer(io);
    asio::streambuf buffer(reply_limit);
    bool timed_out = false;

    timer.expires_at(deadline);
    timer.async_wait([&](const boost::system::error_code& ec) {
        if (ec) return;
        timed_out = true;
        boost::system::error_code ignored;
        socket.close(ignored);
    });
    const auto finish = [&](const boost::system::error_code& ec) {
        if (!ec) {
            result.complete = true;
        } else {
            result.error = timed_out ? std::string("no answer within the time allowed") : ec.message();
        }
        timer.cancel();
    };
    socket.async_connect(address, [&](const boost::system::error_code& ec) {
        if (ec) return finish(ec);
        result.connected = true;
        asio::async_write(socket, asio::buffer(line), [&](const boost::system::error_code& wec, std::size_t) {
            if (wec) return finish(wec);
            asio::async_read_until(socket, buffer, '\n',
                                   [&](const boost::system::error_code& rec, std::size_t) { finish(rec); });
        });
    });
    io.run();
    result.timed_out = timed_out;
    result.reply.assign(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    if (!result.connected && result.error.empty()) result.error = "no connection within the time allowed";
    return result;
}

stop_outcome send_stop(const tcp::endpoint& address, const steady_clock::time_point& deadline) {
    stop_outcome out;
    const control_exchange r = send_command(address, "stop\n", deadline);
    if (!r.complete) {
        out.error = r.error;
        return out;
    }
    asio::streambuf buffer;
    std::ostream(&buffer) << r.reply;
    try {
        const auto reply = parse_status_and_rest(buffer);
        out.answered = true;
        out.status = boost::get<0>(reply);
        out.text = trimmed(boost::get<1>(reply));
    } catch (const std::exception&) {
        out.error = "it answered \"" + trimmed(r.reply) + "\", which holds no status";
    }
    return out;
}

}  // namespace detail

stop_outcome request_stop(const diagnosis& d, const std::chrono::steady_clock::time_point& deadline) {
    const auto address = detail::control_address(d);
    if (!address) {
        stop_outcome out;
        out.error = "no control endpoint is recorded";
        return out;
    }
    return detail::send_stop(*address, deadline);
}

}  // namespace instance
}  // namespace tav
