// The control transport of the diagnosis and the recovery: the recorded
// control endpoint as an address, read once from its text, and one client
// that sends a command line to it and reads one reply line, all of it
// bounded by the caller's deadline. The ping and the stop command both go
// through it.
//
// Thread rules: no state; each exchange has a socket of its own.
#ifndef TAV_INSTANCE_SRC_CONTROL_CLIENT_HPP
#define TAV_INSTANCE_SRC_CONTROL_CLIENT_HPP

#include <chrono>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/optional.hpp>

#include <tav/instance/diagnosis.hpp>

namespace tav {
namespace instance {
namespace detail {

// The address in endpoint text "ADDRESS:PORT" ("[V6]:PORT" for IPv6), none
// when the text is not one.
boost::optional<boost::asio::ip::tcp::endpoint> control_address(const std::string& text);

// The address of the control endpoint that `d` recorded, none when it
// recorded none or one that is not an address.
boost::optional<boost::asio::ip::tcp::endpoint> control_address(const diagnosis& d);

// The endpoint text of `address`: "ADDRESS:PORT", "[V6]:PORT".
std::string control_address_text(const boost::asio::ip::tcp::endpoint& address);

// What one command sent to the control endpoint got.
struct control_exchange {
    bool connected = false;  // the endpoint accepted the connection
    bool complete = false;   // a reply line came
    bool timed_out = false;  // the deadline ended the exchange
    std::string reply;       // what came, up to the line feed (what came at all when incomplete)
    std::string error;       // why no reply line came
};

// Connects to `address`, sends `line` and reads one reply line, all by
// `deadline`. Never throws for a network failure.
control_exchange send_command(const boost::asio::ip::tcp::endpoint& address, const std::string& line,
                              const std::chrono::steady_clock::time_point& deadline);

// Sends the stop command to `address` and reads its status answer by
// `deadline`. Never throws for a network failure.
stop_outcome send_stop(const boost::asio::ip::tcp::endpoint& address,
                       const std::chrono::steady_clock::time_point& deadline);

}  // namespace detail
}  // namespace instance
}  // namespace tav

#endif
