// Conversion of endpoint text ("host:port", "[v6]:port", "host") into a TCP
// endpoint, through stream extraction so that boost::lexical_cast can use it.
//
// Thread rules: each conversion uses an I/O service of its own.
#ifndef TAV_INSTANCE_SRC_ENDPOINT_HPP
#define TAV_INSTANCE_SRC_ENDPOINT_HPP

#include <istream>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tav {
namespace instance {

// Resolves host and numeric service to the first endpoint the resolver
// lists; brackets around the host are removed. Throws
// boost::system::system_error ("resolve") or std::runtime_error
// ("endpoint not found").
boost::asio::ip::tcp::endpoint resolve_endpoint(boost::asio::io_service& io, const std::string& host,
                                                const std::string& service);

}  // namespace instance
}  // namespace tav

namespace boost {
namespace asio {
namespace ip {

// Reads the rest of the stream as endpoint text, split at its last colon,
// and resolves it (see resolve_endpoint). Lives here so that
// boost::lexical_cast finds it by argument-dependent lookup.
std::istream& operator>>(std::istream& in, tcp::endpoint& endpoint);

}  // namespace ip
}  // namespace asio
}  // namespace boost

#endif
