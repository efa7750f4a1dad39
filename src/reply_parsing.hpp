// Parsing of the server's replies on the control channel, straight from the
// stream buffer in which they collect. The Controller's operations read
// their replies only through these functions, so that the parsing can be
// exercised on any bytes without a connection.
//
// Each function consumes bytes from the front of the buffer; what it leaves
// unread stays there for the next reader.
//
// Thread rules: no state; one buffer is parsed from one thread at a time.
#ifndef TAV_INSTANCE_SRC_REPLY_PARSING_HPP
#define TAV_INSTANCE_SRC_REPLY_PARSING_HPP

#include <streambuf>
#include <string>

#include <boost/tuple/tuple.hpp>

namespace tav {
namespace instance {
namespace detail {

// The fields of a reply to the ping command, as read; judging them is the
// caller's.
struct ping_reply {
    std::string word;       // the first white-space-delimited word
    bool pid_read = false;  // whether an unsigned decimal number followed it
    unsigned int pid = 0;   // that number, saturated at the largest unsigned
                            // int (0 when none was read)
    std::string text;       // everything left in the buffer, trimmed
    bool bad = false;       // the stream reported a hard read error
};

// Reads a word, a process ID and the trimmed rest; empties the buffer.
ping_reply parse_ping_reply(std::streambuf& buffer);

// The status number, which must be there (std::ios_base::failure otherwise),
// then every byte left in the buffer, unchanged; empties the buffer. The
// replies to stop and support_info.
boost::tuple<int, std::string> parse_status_and_rest(std::streambuf& buffer);

// The status number (-1 when the first line holds none, where formatted
// extraction alone would give 0, the success status), the rest of its line
// dropped, then the next line as the text (empty when there is none). The
// reply to statistics.
boost::tuple<int, std::string> parse_status_and_line(std::streambuf& buffer);

// As parse_status_and_line, with the second line going to `first` and the
// third to `second`; an out-argument keeps its value when the status cannot
// be read, and `second` also when the second line is missing. The replies
// to profile and profile_status.
int parse_status_and_two_lines(std::streambuf& buffer, std::string& first, std::string& second);

}  // namespace detail
}  // namespace instance
}  // namespace tav

#endif
