// The control transport: the control endpoint read as an address once, and
// the one client that sends the ping and the stop command to it.
#include "control_client.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>

#include <boost/asio/streambuf.hpp>

#include <tav/util/unique_fd.hpp>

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

namespace {

// The milliseconds left until `deadline`, rounded up, for poll(); 0 once it
// has passed.
int poll_wait(const steady_clock::time_point& deadline) {
    const auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left + std::chrono::milliseconds(1) -
                                                                          std::chrono::nanoseconds(1));
    return static_cast<int>(std::min<long long>(ms.count(), 24LL * 3600 * 1000));
}

// Waits until `fd` is ready for `events` or the deadline passes; false on
// the deadline.
bool ready(int fd, short events, const steady_clock::time_point& deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int wait = poll_wait(deadline);
        const int n = ::poll(&p, 1, wait);
        if (n > 0) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && wait == 0) return false;
        if (n < 0) return true;  // the next call on the socket tells the error
    }
}

}  // namespace

control_exchange send_command(const tcp::endpoint& address, const std::string& line,
                              const steady_clock::time_point& deadline) {
    // One non-blocking socket and poll(): a handful of system calls where an
    // I/O service of its own would cost several times as many, which every
    // root of a status pays. The errors read as the I/O library names them.
    control_exchange result;
    const auto failed = [&](int err) {
        result.error = std::strerror(err);
        return result;
    };
    const auto out_of_time = [&]() {
        result.timed_out = true;
        result.error = "no answer within the time allowed";
        return result;
    };
    const util::unique_fd socket(
        ::socket(address.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!socket) return failed(errno);
    if (::connect(socket.get(), address.data(), static_cast<socklen_t>(address.size())) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return failed(errno);
        if (!ready(socket.get(), POLLOUT, deadline)) return out_of_time();
        int err = 0;
        socklen_t size = sizeof err;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &err, &size) != 0) return failed(errno);
        if (err != 0) return failed(err);
    }
    result.connected = true;
    for (std::size_t sent = 0; sent < line.size();) {
        const ssize_t n = ::send(socket.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!ready(socket.get(), POLLOUT, deadline)) return out_of_time();
        } else if (errno != EINTR) {
            return failed(errno);
        }
    }
    // The reply line: at most reply_limit bytes, as the I/O library's
    // bounded read until a line feed would take them.
    std::string& reply = result.reply;
    char chunk[4096];
    while (reply.find('\n') == std::string::npos) {
        if (reply.size() >= reply_limit) {
            result.error = "Element not found";
            return result;
        }
        const ssize_t n = ::recv(socket.get(), chunk, std::min(sizeof chunk, reply_limit - reply.size()), 0);
        if (n > 0) {
            reply.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            result.error = "End of file";
            return result;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!ready(socket.get(), POLLIN, deadline)) return out_of_time();
        } else if (errno != EINTR) {
            return failed(errno);
        }
    }
    result.complete = true;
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
