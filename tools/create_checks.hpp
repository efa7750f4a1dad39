// What zel-create checks before it writes anything: that the folder may
// become an instance root, and that the --http value is an address the
// server can listen on and the configuration reader reads back as given.
//
// Thread rules: plain functions; they read the file system and share
// nothing.
#ifndef ZEL_TOOLS_CREATE_CHECKS_HPP
#define ZEL_TOOLS_CREATE_CHECKS_HPP

#include <string>

namespace zel {

// An HTTP address as zel-create writes it into a new configuration.
struct http_address {
    // Empty (every IPv4 address), an IPv4 address, a DNS name, or an IPv6
    // address in brackets.
    std::string host;
    // The port in decimal without leading zeros, 1 to 65535.
    std::string port;
};

// Reads a --http value: HOST:PORT, :PORT or [IPV6]:PORT, the port decimal
// from 1 to 65535, HOST an IPv4 address in dotted-quad form or a DNS name
// (labels of 1 to 63 letters, digits and hyphens, not beginning or ending
// with a hyphen, 253 characters at most). Returns an empty text and fills
// `address` when the value is one; otherwise returns why it is not, and
// leaves `address` as it was.
std::string parse_http_address(const std::string& text, http_address& address);

// Why zel-create must not make an instance at `root` (as given on the
// command line; `shown` is how messages name it), or an empty text when it
// may: a folder that does not exist yet, or an existing empty one. Refused
// are the file system's root folder whatever it holds, anything that is not
// a folder, a folder that holds an instance, a folder that holds anything
// else (the message names what it found and what to do) and a folder that
// cannot be listed.
std::string creation_refusal(const std::string& root, const std::string& shown);

}  // namespace zel

#endif
