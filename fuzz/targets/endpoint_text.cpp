// Fuzzes the endpoint text conversion (boost::lexical_cast to a TCP
// endpoint). It may only give an endpoint, or fail with the resolver's
// system error ("resolve"), "endpoint not found" or boost::bad_lexical_cast.
//
// The conversion hands its host to the system resolver, so an input is only
// converted when its host can be answered on this machine: empty, a numeric
// IPv4 or IPv6 address (brackets and a scope allowed), or "localhost" when
// the hosts file names it. Any other host could start a name lookup that
// leaves the machine, and is skipped.
#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>

#include "endpoint.hpp"

namespace {

bool hosts_file_names_localhost() {
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string address, name;
        words >> address;
        while (words >> name)
            if (name == "localhost") return true;
    }
    return false;
}

// Whether the system answers `host` (as the resolver will see it: up to its
// first NUL) without asking a name server.
bool answered_locally(const std::string& host) {
    const char* name = host.c_str();
    if (*name == '\0') return true;
    static const bool localhost_in_hosts_file = hosts_file_names_localhost();
    if (std::strcmp(name, "localhost") == 0) return localhost_in_hosts_file;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name, nullptr, &hints, &found);
    if (found != nullptr) ::freeaddrinfo(found);
    return rc == 0;
}

// The host part of the text, split as the conversion splits it.
std::string host_of(std::string text) {
    boost::algorithm::trim(text);
    const std::string::size_type colon = text.rfind(':');
    std::string host = colon == std::string::npos ? text : text.substr(0, colon);
    while (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

std::string service_of(std::string text) {
    boost::algorithm::trim(text);
    const std::string::size_type colon = text.rfind(':');
    return colon == std::string::npos ? "0" : text.substr(colon + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!answered_locally(host_of(text))) return 0;
    try {
        const boost::asio::ip::tcp::endpoint endpoint = boost::lexical_cast<boost::asio::ip::tcp::endpoint>(text);
        // A port written as plain digits below 65536 is the endpoint's port.
        const std::string service = service_of(text);
        if (!service.empty() && service.size() <= 5 &&
            service.find_first_not_of("0123456789") == std::string::npos && std::stoul(service) <= 65535 &&
            endpoint.port() != std::stoul(service))
            std::abort();
    } catch (const boost::system::system_error& e) {
        if (std::string(e.what()).rfind("resolve", 0) != 0) std::abort();
    } catch (const boost::bad_lexical_cast&) {
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()) != "endpoint not found") std::abort();
    }
    return 0;
}
