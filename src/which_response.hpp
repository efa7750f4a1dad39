// Reading the HTTP response to the instance root request of
// Controller::which from any stream with asio's blocking read_some (a
// socket, or bytes in memory), so that the parsing can be exercised on any
// bytes without a connection.
//
// The response is read with two bounds, so that whatever answers on the
// address cannot make the tool allocate without limit: the header section
// may hold at most max_response_header_bytes, and the body (an instance
// root path) at most max_response_body_bytes.
//
// Thread rules: no state; one stream and buffer are read from one thread
// at a time.
#ifndef TAV_INSTANCE_SRC_WHICH_RESPONSE_HPP
#define TAV_INSTANCE_SRC_WHICH_RESPONSE_HPP

#include <chrono>
#include <cstddef>
#include <istream>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

namespace tav {
namespace instance {
namespace detail {

// The most bytes the status line, the header lines and the empty line that
// ends them may take together. The response buffer is made with this
// maximum size, so that one unread stretch of headers never exceeds it.
constexpr std::size_t max_response_header_bytes = 64u * 1024u;

// The longest body accepted; no instance root path comes near it.
constexpr int max_response_body_bytes = 1024 * 1024;

// How long the whole response may take to arrive once the request is sent.
constexpr std::chrono::seconds response_time_limit{10};

// The most bytes of a refused status line that its error message quotes.
constexpr std::size_t max_quoted_status_bytes = 200;

// Follows the lines of one response: the status line, which must announce
// success (HTTP/1.0 or HTTP/1.1, status 200), then the header lines, their
// total size and the value of the Content-Length lines, which must agree.
class response_headers {
public:
    // Takes one line as std::getline left it (without its line feed).
    // Returns false when it is the empty line that ends the headers. Throws
    // std::runtime_error for Content-Length lines that disagree and when the
    // headers grow too long, and boost::bad_lexical_cast for a
    // Content-Length value that is not an int.
    bool take(std::string line);

    // Whether any line announced a length: a Content-Length header, or a
    // first line that begins with the header's name where a status line
    // belongs.
    bool has_length_line() const { return length_line_seen_; }

    // Throws std::runtime_error, quoting the status line, unless it
    // announced success.
    void refuse_unless_success() const;

    // The value of the Content-Length lines, once the status is a success
    // and has_length_line() is true. (A flag beside a plain value: g++ 12
    // misreads an optional int here as maybe uninitialised at -O2.)
    int content_length() const { return content_length_; }

private:
    std::size_t bytes_ = 0;
    bool status_seen_ = false;
    bool status_is_success_ = false;
    std::string refused_status_;
    bool length_line_seen_ = false;
    bool content_length_seen_ = false;
    int content_length_ = 0;
};

// Throws the std::runtime_error for headers longer than the maximum.
[[noreturn]] void throw_response_headers_too_long();

// The number of body bytes still to be read when `length` was announced and
// `buffered` body bytes came with the headers. Throws std::runtime_error for
// a length that is negative, above the maximum or below `buffered`.
std::size_t missing_body_bytes(int length, std::size_t buffered);

// Reads the status line and the header lines into `buffer` (made with the
// maximum size max_response_header_bytes) up to the empty line. Returns
// false when no line announced a length, whatever the status; otherwise
// refuses a status other than a success (response_headers::
// refuse_unless_success) and returns true with the length in
// `content_length`. Throws as response_headers::take does while reading.
// Body bytes that arrive with the headers stay in `buffer`. A read failure
// throws boost::system::system_error with "read_until".
template <class SyncReadStream>
bool read_response_headers(SyncReadStream& stream, boost::asio::streambuf& buffer, int& content_length) {
    response_headers headers;
    std::istream response(&buffer);
    for (;;) {
        boost::system::error_code ec;
        boost::asio::read_until(stream, buffer, "\r\n", ec);
        if (ec == boost::asio::error::not_found) throw_response_headers_too_long();  // full, no line end
        if (ec) boost::throw_exception(boost::system::system_error(ec, "read_until"));
        std::string line;
        std::getline(response, line);
        if (!headers.take(line)) {
            if (!headers.has_length_line()) return false;
            headers.refuse_unless_success();
            content_length = headers.content_length();
            return true;
        }
    }
}

// The body of `length` bytes: those already in `buffer`, then exactly the
// bytes missing, read from `stream` (boost::system::system_error with "read"
// on failure). Throws std::runtime_error for a length that cannot size it.
template <class SyncReadStream>
std::string read_response_body(SyncReadStream& stream, boost::asio::streambuf& buffer, int length) {
    const std::size_t buffered = buffer.size();
    const std::size_t missing = missing_body_bytes(length, buffered);
    std::string body(buffered + missing, '\0');
    std::istream(&buffer).read(&body[0], static_cast<std::streamsize>(buffered));
    boost::asio::read(stream, boost::asio::buffer(&body[buffered], missing));
    return body;
}

// Connects `socket` to `endpoint`, waiting at most until `deadline`; false
// with `ec` set when it cannot.
bool connect_until(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& endpoint,
                   std::chrono::steady_clock::time_point deadline, boost::system::error_code& ec);

// Asks the server on the connected `socket` (whose address `address_text`
// names the Host) for the instance root it serves: "GET
// /control/instance_root" over HTTP/1.1, a success status of HTTP/1.0 or
// 1.1, a body framed by Content-Length. Every read ends by `deadline`.
// Returns the body; throws as Controller::which() does.
std::string request_instance_root(boost::asio::ip::tcp::socket& socket, const std::string& address_text,
                                  std::chrono::steady_clock::time_point deadline);

}  // namespace detail
}  // namespace instance
}  // namespace tav

#endif
