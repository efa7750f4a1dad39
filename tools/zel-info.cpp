// zel-info ROOT [--json]
// Shows the instance's identity and a summary of its settings.
#include <cstdio>
#include <sstream>

#include <boost/asio/io_service.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <tav/i18n/convert.hpp>
#include <tav/instance/Controller.hpp>
#include <tav/instance/main_config.hpp>

#include "common.hpp"

namespace {

using tav::i18n::ustring_to_utf8;

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char ch : text) {
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (ch < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", ch);
                out += buf;
            } else {
                out += static_cast<char>(ch);
            }
        }
    }
    return out + "\"";
}

// One summary entry: a name and a text, or no value.
struct entry {
    std::string key;    // JSON member name
    std::string label;  // text label
    boost::optional<std::string> value;
    std::string text_default = "(none)";  // shown in text form when there is no value
};

}  // namespace

int main(int argc, char** argv) {
    zel::tool t("zel-info", "ROOT [--json]",
                "Shows the UUID, the format version and a summary of the settings of the\n"
                "instance at ROOT.");
    bool json = false;
    t.options().add_options()("json", zel::po::bool_switch(&json),
                              "write one JSON object instead of text");
    t.set_epilogue("Exit codes: 0 shown, 1 failed, 2 usage error.\n");
    if (auto done = t.parse(argc, argv)) return *done;

    return t.run(1, [&]() {
        boost::asio::io_service io;
        const auto controller = t.open_instance(io, zel::use::read);
        tav::instance::Controller& c = *controller;
        const auto lock = c.acquire_exclusive_shared_lock();
        c.read_pid_endpoint_files();
        const auto& s = c.settings();
        const bool xml = !(c.instance_version() < tav::util::VersionNumber(2, 0, 0));

        std::ostringstream uuid;
        uuid << c.instance_uuid();
        boost::optional<std::string> http, endpoint, pid;
        if (s.http()) {
            std::ostringstream text;
            text << tav::config::http_endpoint(s.http()->host(), s.http()->port());
            http = text.str();
        }
        if (c.control_endpoint) {
            std::ostringstream text;
            text << *c.control_endpoint;
            endpoint = text.str();
        }
        if (c.master_pid) pid = std::to_string(*c.master_pid);
        auto opt_u16 = [](const boost::optional<std::u16string>& v) -> boost::optional<std::string> {
            if (!v) return boost::none;
            return ustring_to_utf8(*v);
        };

        const std::vector<entry> entries = {
            {"root", "instance root", t.root_text()},
            {"uuid", "uuid", uuid.str()},
            {"format_version", "format version", c.instance_version().str()},
            {"config_format", "main configuration",
             std::string(xml ? "xml" : "legacy")},
            {"config_file", "main configuration file",
             tav::instance::main_config_path(t.root()).utf8()},
            {"http", "http address", http},
            {"pid_root", "pid folder",
             s.pid_root() ? boost::optional<std::string>(s.pid_root()->utf8()) : boost::none},
            {"socket_root", "socket folder", opt_u16(s.socket_root()), ".zel_socket (default)"},
            {"log_root", "log folder", opt_u16(s.log_root())},
            {"server_program", "server program", opt_u16(s.server_program())},
            {"control_endpoint_file", "control endpoint file", s.control_endpoint_path().utf8()},
            {"master_pid_file", "master pid file", s.master_pid_path().utf8()},
            {"control_endpoint", "recorded control endpoint", endpoint},
            {"master_pid", "recorded master pid", pid},
        };

        std::ostringstream out;
        if (json) {
            out << "{";
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const auto& e = entries[i];
                out << (i ? ", " : "") << json_string(e.key) << ": ";
                if (!e.value) {
                    out << "null";
                } else if (e.key == "master_pid") {
                    out << *e.value;
                } else {
                    out << json_string(*e.value);
                }
            }
            out << "}";
        } else {
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const auto& e = entries[i];
                std::string label = e.label + ":";
                label.resize(std::max<std::size_t>(label.size() + 1, 27), ' ');
                out << (i ? "\n" : "") << label << e.value.value_or(e.text_default);
            }
        }
        zel::out_line(out.str());
        return 0;
    });
}
