// Controller::which: asks the server on the instance's HTTP address which
// instance root it serves, with one plain HTTP/1.1 request on a connection
// of its own.
//
// The response is bounded in size (which_response.hpp) and in time: the
// caller has no way to interrupt a blocking read, so a peer that accepts the
// request and then stays silent, or trickles its answer byte by byte, would
// otherwise hold the tool for good. Every read waits only until
// response_time_limit after the request was sent; a read that would wait
// longer fails with the system's "timed out" error in the read's context.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/write.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/optional.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include <tav/config/server_settings.hpp>
#include <tav/i18n/convert.hpp>
#include <tav/instance/Controller.hpp>
#include <tav/instance/exceptions.hpp>

#include "endpoint.hpp"
#include "throw.hpp"
#include "which_response.hpp"

namespace tav {
namespace instance {

namespace detail {

namespace {

const std::string content_length_name = "Content-Length:";
const std::string transfer_encoding_name = "Transfer-Encoding:";

// Whether the header line `line` is the field `name` (given with its
// colon): field names are compared without regard to case (RFC 9110,
// section 5.1).
bool is_field(const std::string& line, const std::string& name) {
    if (line.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto a = static_cast<unsigned char>(line[i]);
        const auto b = static_cast<unsigned char>(name[i]);
        if (std::tolower(a) != std::tolower(b)) return false;
    }
    return true;
}

[[noreturn]] void throw_invalid_content_length(int value, const std::string& reason) {
    BOOST_THROW_EXCEPTION(std::runtime_error(
        "tav-which failed because the HTTP response has an invalid Content-Length: " +
        std::to_string(value) + " (" + reason + ")"));
}

// Whether a trimmed status line announces success: "HTTP/1.0 200" or
// "HTTP/1.1 200", alone or followed by a blank and a reason.
bool is_success_status(const std::string& line) {
    for (const char* version : {"HTTP/1.0 200", "HTTP/1.1 200"}) {
        const std::string prefix = version;
        if (line.compare(0, prefix.size(), prefix) == 0 &&
            (line.size() == prefix.size() || line[prefix.size()] == ' ')) {
            return true;
        }
    }
    return false;
}

// At most the first max_quoted_status_bytes of a status line, control
// characters shown as '?' so that the message cannot steer a terminal.
std::string quoted_status(const std::string& line) {
    std::string quoted = line.substr(0, max_quoted_status_bytes);
    for (char& c : quoted) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return quoted;
}

}  // namespace

void throw_response_headers_too_long() {
    BOOST_THROW_EXCEPTION(std::runtime_error(
        "tav-which failed because the HTTP response headers are longer than " +
        std::to_string(max_response_header_bytes) + " bytes"));
}

bool response_headers::take(std::string line) {
    bytes_ += line.size() + 1;
    if (bytes_ > max_response_header_bytes) throw_response_headers_too_long();

    boost::algorithm::trim(line);
    if (!status_seen_) {
        // Judged once the headers are over (refuse_unless_success), so that
        // a response without any Content-Length line is reported as such
        // whatever its status.
        status_seen_ = true;
        status_is_success_ = is_success_status(line);
        if (!status_is_success_) {
            refused_status_ = quoted_status(line);
            // A response without a status line may begin with its length.
            length_line_seen_ = is_field(line, content_length_name);
        }
        return true;
    }
    if (line.empty()) return false;
    // The body is framed by Content-Length alone: a transfer coding would
    // frame it otherwise (and take precedence over the length), so the
    // body read by the length would not be the one sent.
    if (is_field(line, transfer_encoding_name)) {
        BOOST_THROW_EXCEPTION(std::runtime_error(
            "tav-which failed because the HTTP response has a Transfer-Encoding header (\"" +
            quoted_status(boost::algorithm::trim_copy(line.substr(transfer_encoding_name.size()))) +
            "\"); its body must be framed by Content-Length alone"));
    }
    if (is_field(line, content_length_name)) {
        const int value =
            boost::lexical_cast<int>(boost::algorithm::trim_copy(line.substr(content_length_name.size())));
        // Repeated lines must agree (RFC 9112, section 6.3): which of two
        // lengths frames the body is not for the reader to guess.
        if (content_length_seen_ && value != content_length_) {
            BOOST_THROW_EXCEPTION(std::runtime_error(
                "tav-which failed because the HTTP response has Content-Length headers that disagree: " +
                std::to_string(content_length_) + " and " + std::to_string(value)));
        }
        content_length_ = value;
        content_length_seen_ = true;
        length_line_seen_ = true;
    }
    return true;
}

void response_headers::refuse_unless_success() const {
    // Whatever else answers on the address (another web server, a proxy, an
    // error page) must not pass its body off as the instance root.
    if (!status_is_success_) {
        BOOST_THROW_EXCEPTION(std::runtime_error("tav-which failed because the HTTP response is not a success: \"" +
                                                 refused_status_ + "\""));
    }
}

std::size_t missing_body_bytes(int length, std::size_t buffered) {
    if (length < 0) throw_invalid_content_length(length, "negative");
    if (length > max_response_body_bytes) {
        throw_invalid_content_length(length, "more than " + std::to_string(max_response_body_bytes) + " bytes");
    }
    if (static_cast<std::size_t>(length) < buffered) {
        throw_invalid_content_length(length,
                                     "fewer than the " + std::to_string(buffered) + " body bytes received");
    }
    return static_cast<std::size_t>(length) - buffered;
}

}  // namespace detail

namespace detail {

namespace {

using boost::asio::ip::tcp;

// The socket as a blocking read stream whose reads end at a deadline: each
// read first waits for the socket to become readable, at most until then.
class deadline_stream {
public:
    deadline_stream(tcp::socket& socket, std::chrono::steady_clock::time_point deadline)
        : socket_(socket), deadline_(deadline) {}

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        if (!wait_readable(ec)) return 0;
        return socket_.read_some(buffers, ec);
    }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) boost::throw_exception(boost::system::system_error(ec, "read_some"));
        return n;
    }

private:
    bool wait_readable(boost::system::error_code& ec) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ec = boost::asio::error::timed_out;
                return false;
            }
            pollfd p{socket_.native_handle(), POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) {
                ec = boost::system::error_code(errno, boost::system::system_category());
                return false;
            }
        }
    }

    tcp::socket& socket_;
    const std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

bool connect_until(tcp::socket& socket, const tcp::endpoint& endpoint, std::chrono::steady_clock::time_point deadline,
                   boost::system::error_code& ec) {
    socket.open(endpoint.protocol(), ec);
    if (ec) return false;
    socket.non_blocking(true, ec);
    if (ec) return false;
    socket.connect(endpoint, ec);
    if (ec == boost::asio::error::in_progress || ec == boost::asio::error::would_block) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ec = boost::asio::error::timed_out;
                return false;
            }
            pollfd p{socket.native_handle(), POLLOUT, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) {
                ec = boost::system::error_code(errno, boost::system::system_category());
                return false;
            }
            if (ready == 0) continue;
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            ec = boost::system::error_code(error, boost::system::system_category());
            break;
        }
    }
    if (ec) return false;
    socket.non_blocking(false, ec);
    return !ec;
}

std::string request_instance_root(tcp::socket& socket, const std::string& address_text,
                                  std::chrono::steady_clock::time_point deadline) {
    // The request goes out through the buffer that then receives the
    // response; its maximum size bounds any one unread stretch of headers.
    boost::asio::streambuf buffer(max_response_header_bytes);
    {
        std::ostream request(&buffer);
        request << "GET /control/instance_root HTTP/1.1\r\n";
        request << "Host: " << address_text << "\r\n";
        request << "\r\n";
    }
    boost::asio::write(socket, buffer);  // throws system_error "write"; consumes what it sent

    deadline_stream response(socket, deadline);
    int content_length = 0;
    if (!read_response_headers(response, buffer, content_length)) {
        BOOST_THROW_EXCEPTION(which_content_length_header_missing_error(
            "tav-which failed because the HTTP response was missing the Content-Length header"));
    }
    return read_response_body(response, buffer, content_length);
}

}  // namespace detail

using boost::asio::ip::tcp;

boost::optional<upath> Controller::which() { return which_until(boost::none); }

boost::optional<upath> Controller::which(const boost::posix_time::time_duration& timeout) {
    return which_until(std::chrono::steady_clock::now() +
                       std::chrono::microseconds(std::max<std::int64_t>(0, timeout.total_microseconds())));
}

boost::optional<upath> Controller::which_until(
    const boost::optional<std::chrono::steady_clock::time_point>& deadline) {
    const boost::optional<config::HttpSettings>& http = settings_.http();
    if (!http) {
        BOOST_THROW_EXCEPTION(no_http_address_configured_error(
            "No HTTP address is configured for this instance, but the requested operation "
            "requires one"));
    }
    if (http->port() == 0) return boost::none;

    const config::http_endpoint address(http->host(), http->port());
    std::ostringstream address_text;
    address.print(address_text);
    const tcp::endpoint endpoint = boost::lexical_cast<tcp::endpoint>(address_text.str());

    // The socket's destructor closes it on every way out.
    tcp::socket socket(io_);
    boost::system::error_code ec;
    if (deadline) {
        detail::connect_until(socket, endpoint, *deadline, ec);
    } else {
        socket.connect(endpoint, ec);
    }
    if (ec) {
        if (ec == boost::asio::error::connection_refused) return boost::none;
        TAV_THROW_WITH_CODE(which_connect_error("tav-which failed because of an expected connect error"),
                            ec);
    }

    const auto response_deadline = std::chrono::steady_clock::now() + detail::response_time_limit;
    const std::string body = detail::request_instance_root(
        socket, address_text.str(), deadline ? std::min(*deadline, response_deadline) : response_deadline);
    socket.close(ec);

    if (body.empty()) {
        boost::throw_exception(boost::bad_lexical_cast(typeid(boost::asio::streambuf), typeid(std::string)));
    }
    const std::u16string text = i18n::utf8_to_ustring(body);
    return text.empty() ? upath() : upath(text);
}

}  // namespace instance
}  // namespace tav
