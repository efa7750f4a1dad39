// The places of an instance as the tools show them (zel-info, zel-start and
// the messages that name a file): its folders and files, each absolute,
// with whether it is the default, and its HTTP address as configured and
// as resolved.
//
// Thread rules: plain values, and functions that read the Controller they
// are given.
#ifndef ZEL_TOOLS_PLACES_HPP
#define ZEL_TOOLS_PLACES_HPP

#include <string>

#include <boost/optional.hpp>

#include <tav/instance/Controller.hpp>

#include "json.hpp"

namespace zel {

// Whether the Controller holds either record of a previous run (after
// ping or read_pid_endpoint_files).
bool holds_records(const tav::instance::Controller& c);

// The folders and files of an instance as the tools use them, each one
// absolute, with whether it is the default (the setting is absent), and
// the HTTP address as configured and as resolved.
struct instance_places {
    std::string config_file;
    std::string pid_folder;
    bool pid_folder_default = false;
    std::string socket_folder;
    bool socket_folder_default = false;
    std::string log_folder;
    bool log_folder_default = false;
    std::string log_file;
    std::string server_program;
    bool server_program_default = false;
    std::string control_endpoint_file;
    std::string master_pid_file;
    // "HOST:PORT" as written (HOST empty when only a port is given); empty
    // when no HTTP address is configured.
    boost::optional<std::string> http;
    // The address which() connects to; empty when there is none (no HTTP
    // address, port 0, or it does not resolve: then http_error says why).
    boost::optional<std::string> http_resolved;
    std::string http_error;
};

// The places of the instance `c` describes, whose root is `absolute_root`.
instance_places find_places(const tav::instance::Controller& c, const std::string& absolute_root);

// The HTTP members of the JSON values ("http", "http_resolved" and, when it
// does not resolve, "http_error"), and the text that shows them: the
// resolved address, with the configured form when that differs.
void add_http_values(json::value& values, const instance_places& p);

std::string http_text(const instance_places& p);

}  // namespace zel

#endif
