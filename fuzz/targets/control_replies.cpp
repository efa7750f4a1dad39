// Fuzzes the parsing of the server's replies on the control channel: the
// same bytes go, each time in a fresh reply buffer, to the ping reply, the
// stop/support_info reply, the statistics reply and the profile reply
// parsers, which the Controller uses on what the server sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ios>
#include <istream>
#include <locale>
#include <string>

#include <boost/asio/streambuf.hpp>
#include <boost/tuple/tuple.hpp>

#include "reply_parsing.hpp"

namespace td = tav::instance::detail;

namespace {

void fill(boost::asio::streambuf& buffer, const std::uint8_t* data, std::size_t size) {
    std::ostream(&buffer).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (buffer.size() != size) std::abort();
}

bool is_space(char c) { return std::isspace(c, std::locale()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        boost::asio::streambuf buffer;
        fill(buffer, data, size);
        const td::ping_reply reply = td::parse_ping_reply(buffer);
        if (buffer.size() != 0) std::abort();
        if (!reply.text.empty() && (is_space(reply.text.front()) || is_space(reply.text.back()))) std::abort();
        if (!reply.pid_read && reply.pid != 0) std::abort();
        if (reply.word.size() + reply.text.size() > size) std::abort();
    }
    {
        boost::asio::streambuf buffer;
        fill(buffer, data, size);
        try {
            const boost::tuple<int, std::string> result = td::parse_status_and_rest(buffer);
            if (buffer.size() != 0 || result.get<1>().size() >= size) std::abort();
        } catch (const std::ios_base::failure&) {
            // No status number at the start.
        }
    }
    {
        boost::asio::streambuf buffer;
        fill(buffer, data, size);
        const boost::tuple<int, std::string> result = td::parse_status_and_line(buffer);
        if (result.get<1>().find('\n') != std::string::npos || buffer.size() > size) std::abort();
    }
    {
        boost::asio::streambuf buffer;
        fill(buffer, data, size);
        std::string first = "unchanged-first", second = "unchanged-second";
        td::parse_status_and_two_lines(buffer, first, second);
        if (first.find('\n') != std::string::npos || second.find('\n') != std::string::npos) std::abort();
        if (buffer.size() > size) std::abort();
    }
    return 0;
}
