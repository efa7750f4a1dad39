// The places of an instance as the tools show them: its folders and files,
// each absolute, with whether it is the default, and its HTTP address.
#include "places.hpp"

#include <filesystem>
#include <sstream>

#include <tav/i18n/convert.hpp>
#include <tav/instance/main_config.hpp>
#include <tav/instance/run_layout.hpp>

#include "files.hpp"

#ifndef QOZEL_SERVER_FROM_TOOLS
#error "QOZEL_SERVER_FROM_TOOLS must be set by the build"
#endif

namespace zel {

namespace fs = std::filesystem;

namespace {

// A settings path as an absolute path: relative ones lie in the root.
std::string in_root(const std::string& root, const std::string& path) {
    if (!path.empty() && path.front() == '/') return fs::path(path).lexically_normal().string();
    return (fs::path(root) / path).lexically_normal().string();
}

}  // namespace

bool holds_records(const tav::instance::Controller& c) {
    return c.control_endpoint || c.master_pid;
}

instance_places find_places(const tav::instance::Controller& c, const std::string& absolute_root) {
    using tav::i18n::ustring_to_utf8;
    const auto& s = c.settings();
    instance_places p;
    const tav::util::upath root(absolute_root);
    p.config_file = in_root(absolute_root, tav::instance::main_config_path(root).native());
    // The run's places as the library and the stand-in server take them,
    // and the stand-in server in its private folder, found from the tool's
    // own folder (QOZEL_SERVER_FROM_TOOLS, the same relation in the build
    // tree as in an installed one).
    const tav::instance::run_places run = tav::instance::run_places_of(root, s);
    const auto place = [&](const boost::optional<std::u16string>& setting, const std::string& fallback) {
        return in_root(absolute_root,
                       setting ? tav::i18n::ustring_to_native_filesystem(*setting) : fallback);
    };
    p.pid_folder_default = run.pid_folder_default;
    p.pid_folder = in_root(absolute_root, run.pid_folder.native());
    p.socket_folder_default = run.socket_folder_default;
    p.socket_folder = in_root(absolute_root, run.socket_folder.native());
    p.log_folder_default = run.log_folder_default;
    p.log_folder = in_root(absolute_root, run.log_folder.native());
    p.log_file = in_root(absolute_root, run.log_file.native());
    p.server_program_default = !s.server_program() || s.server_program()->empty();
    p.server_program =
        p.server_program_default
            ? (fs::read_symlink("/proc/self/exe").parent_path() / QOZEL_SERVER_FROM_TOOLS /
               tav::instance::master_process_name)
                  .lexically_normal()
                  .string()
            : place(s.server_program(), "");
    p.control_endpoint_file = in_root(absolute_root, run.control_endpoint_file.native());
    p.master_pid_file = in_root(absolute_root, run.master_pid_file.native());
    if (s.http()) {
        p.http = ustring_to_utf8(s.http()->host().value_or(u"")) + ":" + std::to_string(s.http()->port());
        try {
            if (const auto address = c.http_address()) {
                std::ostringstream text;
                text << *address;
                p.http_resolved = text.str();
            } else {
                p.http_error = "port 0: no server is asked";
            }
        } catch (const std::exception& e) {
            p.http_error = e.what();
        }
    }
    return p;
}

void add_http_values(json::value& values, const instance_places& p) {
    values.set("http", p.http ? json::value(*p.http) : json::value())
        .set("http_resolved", p.http_resolved ? json::value(*p.http_resolved) : json::value());
    if (!p.http_error.empty()) values.set("http_error", p.http_error);
}

std::string http_text(const instance_places& p) {
    if (!p.http) return "none";
    if (!p.http_resolved) return *p.http + " (not resolved: " + p.http_error + ")";
    if (*p.http_resolved == *p.http) return *p.http;
    return *p.http_resolved + " (configured as " + *p.http + ")";
}

}  // namespace zel
