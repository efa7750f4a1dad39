// Parsing of the server's replies on the control channel.
#include "reply_parsing.hpp"

#include <istream>
#include <iterator>
#include <limits>

#include <boost/algorithm/string/trim.hpp>

namespace tav {
namespace instance {
namespace detail {

namespace {

// The status that a reply gets when its first line holds no number. A mend
// over formatted extraction, which stores 0 on a failed parse: 0 is the
// success status, so a reply without one would read as a success.
const int unreadable_status = -1;

// Everything left in the buffer.
std::string rest_of(std::streambuf& buffer) {
    return std::string(std::istreambuf_iterator<char>(&buffer), std::istreambuf_iterator<char>());
}

// The status number (unreadable_status when the first line holds none,
// which leaves the stream failed so that nothing more is read), then the
// rest of the first line is dropped.
int read_status_line(std::istream& reply) {
    int status = 0;
    if (!(reply >> status)) return unreadable_status;
    std::string rest;
    std::getline(reply, rest);
    return status;
}

}  // namespace

ping_reply parse_ping_reply(std::streambuf& buffer) {
    ping_reply parsed;
    std::istream reply(&buffer);
    reply >> parsed.word;
    parsed.pid_read = static_cast<bool>(reply >> parsed.pid);
    // A number too large for the type fails the extraction, which then
    // stores the largest value: that is kept (no process has that ID), so
    // that the caller reports a number rather than none.
    if (!parsed.pid_read && parsed.pid == std::numeric_limits<unsigned int>::max()) parsed.pid_read = true;
    if (!parsed.pid_read) parsed.pid = 0;
    parsed.text = rest_of(buffer);
    boost::algorithm::trim(parsed.text);
    parsed.bad = reply.bad();
    return parsed;
}

boost::tuple<int, std::string> parse_status_and_rest(std::streambuf& buffer) {
    std::istream reply(&buffer);
    reply.exceptions(std::ios_base::failbit | std::ios_base::badbit);
    int status = 0;
    reply >> status;
    return boost::make_tuple(status, rest_of(buffer));
}

boost::tuple<int, std::string> parse_status_and_line(std::streambuf& buffer) {
    std::istream reply(&buffer);
    const int status = read_status_line(reply);
    std::string text;
    std::getline(reply, text);
    return boost::make_tuple(status, text);
}

int parse_status_and_two_lines(std::streambuf& buffer, std::string& first, std::string& second) {
    std::istream reply(&buffer);
    const int status = read_status_line(reply);
    std::getline(reply, first);
    std::getline(reply, second);
    return status;
}

}  // namespace detail
}  // namespace instance
}  // namespace tav
