// Controller::which: asks the server on the instance's HTTP address which
// instance root it serves, with one plain HTTP/1.1 request on a connection
// of its own.
//
// The response is read with two bounds, so that whatever answers on the
// address cannot make the tool allocate without limit: the header section
// may hold at most max_header_bytes, and the body (an instance root path)
// at most max_body_bytes.

#include <cstddef>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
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

namespace tav {
namespace instance {

namespace {

using boost::asio::ip::tcp;

// The most bytes the status line, the header lines and the empty line that
// ends them may take together.
constexpr std::size_t max_header_bytes = 64u * 1024u;

// The longest body accepted; no instance root path comes near it.
constexpr int max_body_bytes = 1024 * 1024;

const std::string content_length_name = "Content-Length:";

[[noreturn]] void throw_invalid_content_length(int value, const std::string& reason) {
    BOOST_THROW_EXCEPTION(std::runtime_error(
        "tav-which failed because the HTTP response has an invalid Content-Length: " +
        std::to_string(value) + " (" + reason + ")"));
}

[[noreturn]] void throw_header_too_long() {
    BOOST_THROW_EXCEPTION(std::runtime_error(
        "tav-which failed because the HTTP response headers are longer than " +
        std::to_string(max_header_bytes) + " bytes"));
}

}  // namespace

boost::optional<upath> Controller::which() {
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
    socket.connect(endpoint, ec);
    if (ec) {
        if (ec == boost::asio::error::connection_refused) return boost::none;
        TAV_THROW_WITH_CODE(which_connect_error("tav-which failed because of an expected connect error"),
                            ec);
    }

    // The request goes out through the buffer that then receives the
    // response; its maximum size bounds any one unread stretch of headers.
    boost::asio::streambuf buffer(max_header_bytes);
    {
        std::ostream request(&buffer);
        request << "GET /control/instance_root HTTP/1.1\r\n";
        request << "Host: " << address_text.str() << "\r\n";
        request << "\r\n";
    }
    boost::asio::write(socket, buffer);  // throws system_error "write"; consumes what it sent

    // The last Content-Length seen; a flag beside the value rather than an
    // optional, which g++ 12 misreads as maybe uninitialised at -O2.
    bool content_length_seen = false;
    int content_length = 0;
    std::size_t header_bytes = 0;
    std::istream response(&buffer);
    for (;;) {
        boost::asio::read_until(socket, buffer, "\r\n", ec);
        if (ec == boost::asio::error::not_found) throw_header_too_long();  // buffer full, no line end
        if (ec) boost::throw_exception(boost::system::system_error(ec, "read_until"));

        std::string line;
        std::getline(response, line);
        header_bytes += line.size() + 1;
        if (header_bytes > max_header_bytes) throw_header_too_long();

        boost::algorithm::trim(line);
        if (line.empty()) break;
        if (line.compare(0, content_length_name.size(), content_length_name) == 0) {
            content_length =
                boost::lexical_cast<int>(boost::algorithm::trim_copy(line.substr(content_length_name.size())));
            content_length_seen = true;
        }
    }
    if (!content_length_seen) {
        BOOST_THROW_EXCEPTION(which_content_length_header_missing_error(
            "tav-which failed because the HTTP response was missing the Content-Length header"));
    }

    const int length = content_length;
    const std::size_t buffered = buffer.size();
    if (length < 0) throw_invalid_content_length(length, "negative");
    if (length > max_body_bytes) {
        throw_invalid_content_length(length, "more than " + std::to_string(max_body_bytes) + " bytes");
    }
    if (static_cast<std::size_t>(length) < buffered) {
        throw_invalid_content_length(
            length, "fewer than the " + std::to_string(buffered) + " body bytes received");
    }

    // The body: what came with the headers, then exactly the bytes missing.
    std::string body(static_cast<std::size_t>(length), '\0');
    response.read(&body[0], static_cast<std::streamsize>(buffered));
    boost::asio::read(socket, boost::asio::buffer(&body[buffered], body.size() - buffered));  // "read"
    socket.close(ec);

    if (body.empty()) {
        boost::throw_exception(boost::bad_lexical_cast(typeid(boost::asio::streambuf), typeid(std::string)));
    }
    const std::u16string text = i18n::utf8_to_ustring(body);
    return text.empty() ? upath() : upath(text);
}

}  // namespace instance
}  // namespace tav
