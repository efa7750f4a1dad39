// Controller::http_address: the endpoint which() connects to, from the
// configured HTTP address.
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <gtest/gtest.h>

#include <tav/instance/Controller.hpp>

#include "support/instance_fixture.hpp"

namespace {

struct Case {
    std::vector<std::string> config;
    const char* address;  // the endpoint's text form, or "none"
};

TEST(HttpAddress, ResolvesTheConfiguredAddressAsWhichDoes) {
    const std::vector<Case> cases = {
        {{"--http :41051"}, "127.0.0.1:41051"},  // only a port: the IPv4 loopback address
        {{"--http 127.0.0.2:8080"}, "127.0.0.2:8080"},
        {{"--http [::1]:8080"}, "[::1]:8080"},
        {{"--http 127.0.0.1:0"}, "none"},  // port 0: which() asks nobody
        {{}, "none"},                      // no HTTP address
    };
    for (const Case& c : cases) {
        qozel_test::InstanceDir dir(c.config);
        boost::asio::io_service io;
        tav::instance::Controller controller(io, dir.upath(), nullptr);
        const auto address = controller.http_address();
        std::ostringstream text;
        if (address) text << *address;
        EXPECT_EQ(c.address, address ? text.str() : "none") << (c.config.empty() ? "" : c.config[0]);
    }
}

}  // namespace
