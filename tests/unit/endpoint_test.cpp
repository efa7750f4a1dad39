// Endpoint text ("host:port") converted through boost::lexical_cast.
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "endpoint.hpp"

using boost::asio::ip::tcp;

namespace {

// Checks how endpoint text is split into host and port and then resolved. Literal addresses run
// through a parameterized table, while host names and failures have tests of their own. Most go
// through lexical_cast; the last calls resolve_endpoint directly with host and port already
// separated.
struct Converts {
    const char* text;
    const char* address;
    unsigned short port;
};

class EndpointText : public ::testing::TestWithParam<Converts> {};

TEST_P(EndpointText, ConvertsToTheAddressAndPort) {
    const auto& c = GetParam();
    const tcp::endpoint e = boost::lexical_cast<tcp::endpoint>(std::string(c.text));
    EXPECT_EQ(boost::asio::ip::make_address(c.address), e.address()) << c.text;
    EXPECT_EQ(c.port, e.port()) << c.text;
}

// Surrounding whitespace is ignored, nested brackets are stripped, and a missing or empty port
// becomes 0.
INSTANTIATE_TEST_SUITE_P(Cases, EndpointText,
                         ::testing::Values(Converts{" \t[::1]:8080 \n", "::1", 8080},
                                           Converts{"127.0.0.1:40123", "127.0.0.1", 40123},
                                           Converts{"[[::1]]:7", "::1", 7},
                                           Converts{"127.0.0.1", "127.0.0.1", 0},
                                           Converts{"127.0.0.1:", "127.0.0.1", 0}));

TEST(EndpointTextHost, AHostNameGivesTheResolversFirstAddressAndPortZero) {
    boost::asio::io_service io;
    tcp::resolver resolver(io);
    // The expected address is resolved at run time, because whether localhost gives IPv4 or IPv6
    // first depends on the machine.
    const auto expected = resolver.resolve("localhost", "0", tcp::resolver::numeric_service);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected.begin()->endpoint(), boost::lexical_cast<tcp::endpoint>(std::string("localhost")));
}

TEST(EndpointTextHost, ServiceNamesAndBareIpv6FailToResolve) {
    // Only port numbers are services; a bare IPv6 address is split at its
    // last colon, which leaves a host that does not resolve.
    for (const char* text : {"localhost:http", "::1", "fe80::1", "2001:db8::1"}) {
        try {
            boost::lexical_cast<tcp::endpoint>(std::string(text));
            ADD_FAILURE() << text << " converted";
        } catch (const boost::system::system_error& e) {
            // The error must come from resolving, not from lexical_cast itself, which would throw
            // bad_lexical_cast and escape this handler.
            EXPECT_EQ(0u, std::string(e.what()).rfind("resolve: ", 0)) << text << ": " << e.what();
            EXPECT_TRUE(e.code()) << text;
        }
    }
}

TEST(EndpointTextHost, ResolveEndpointStripsBracketsOnly) {
    boost::asio::io_service io;
    EXPECT_EQ(tcp::endpoint(boost::asio::ip::make_address("::1"), 9),
              tav::instance::resolve_endpoint(io, "[::1]", "9"));
    // An opening bracket without its partner is not stripped, so the host stays "[::1" and fails
    // to resolve.
    EXPECT_THROW(tav::instance::resolve_endpoint(io, "[::1", "9"), boost::system::system_error);
}

}  // namespace
