// Conversion of endpoint text into a TCP endpoint.
#include "endpoint.hpp"

#include <iterator>
#include <stdexcept>
#include <string>

#include <boost/algorithm/string/trim.hpp>
#include <boost/system/system_error.hpp>

namespace tav {
namespace instance {

boost::asio::ip::tcp::endpoint resolve_endpoint(boost::asio::io_service& io, const std::string& host,
                                                const std::string& service) {
    // "[::1]" names an IPv6 address; the resolver wants it bare.
    std::string bare = host;
    while (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);

    // Any address family; the service must be a port number. No
    // address-configuration flag, so loopback names resolve on a host
    // without configured addresses.
    boost::asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    const boost::asio::ip::tcp::resolver::results_type results =
        resolver.resolve(bare, service, boost::asio::ip::tcp::resolver::numeric_service, ec);
    if (ec) throw boost::system::system_error(ec, "resolve");
    if (results.empty()) throw std::runtime_error("endpoint not found");
    return results.begin()->endpoint();
}

}  // namespace instance
}  // namespace tav

namespace boost {
namespace asio {
namespace ip {

std::istream& operator>>(std::istream& in, tcp::endpoint& endpoint) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    boost::algorithm::trim(text);

    // The port follows the last colon, so an unbracketed IPv6 address is
    // split inside itself (and then fails to resolve). Without a colon the
    // whole text is the host and the port is 0.
    std::string host = text;
    std::string service = "0";
    const std::string::size_type colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        service = text.substr(colon + 1);
    }

    io_service io;
    endpoint = tav::instance::resolve_endpoint(io, host, service);
    return in;
}

}  // namespace ip
}  // namespace asio
}  // namespace boost
