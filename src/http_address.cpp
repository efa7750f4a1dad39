// Controller::http_address: the endpoint that which() connects to, for
// callers that show or check it before asking.
#include <sstream>

#include <boost/lexical_cast.hpp>

#include <tav/config/server_settings.hpp>
#include <tav/instance/Controller.hpp>

#include "endpoint.hpp"

namespace tav {
namespace instance {

boost::optional<boost::asio::ip::tcp::endpoint> Controller::http_address() const {
    const auto& http = settings_.http();
    if (!http || http->port() == 0) return boost::none;
    // The same text and the same conversion as which() uses.
    std::ostringstream text;
    text << config::http_endpoint(http->host(), http->port());
    return boost::lexical_cast<boost::asio::ip::tcp::endpoint>(text.str());
}

}  // namespace instance
}  // namespace tav
