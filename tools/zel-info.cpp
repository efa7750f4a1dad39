// zel-info ROOT [--timeout SECONDS] [--history [N] | --check] [--json]
// Shows the instance's identity and a summary of its settings; --history
// the last actions on it, --check what its main configuration holds that
// the reader ignores.
#include <algorithm>
#include <sstream>

#include <boost/asio/io_service.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <tav/instance/Controller.hpp>
#include <tav/instance/config_check.hpp>
#include <tav/instance/main_config.hpp>

#include "common.hpp"

namespace {

// One line of the summary: the JSON member name, the text label, the value
// (empty: absent, and no default applies) and whether it is a default.
struct entry {
    // Names the JSON member and also stands in the "defaults" array when the value is a default.
    std::string key;
    std::string label;
    // Kept apart from the text because the two differ: an absent value is an empty JSON value but
    // "(none)" on the terminal, and a PID is a number in JSON.
    zel::json::value json;
    std::string text;
    // The entries written as plain braces in main leave this out and so count as not default.
    bool is_default = false;
};

// Derives both forms from one optional, so they cannot disagree: a value goes unchanged into each,
// and an absent one becomes an empty JSON value and "(none)". A plain string converts to a set
// optional, which lets callers pass either.
entry text_entry(std::string key, std::string label, const boost::optional<std::string>& value,
                 bool is_default = false) {
    return {std::move(key), std::move(label), value ? zel::json::value(*value) : zel::json::value(),
            value.value_or("(none)"), is_default};
}

// zel-info --check: the configuration is loaded as every tool loads it (a
// fault ends the run with its file, line and column), then every element and
// attribute that the reader ignores is listed, one a line.
int check_configuration(zel::tool& t) {
    boost::asio::io_service io;
    const auto controller = t.open_instance(io, zel::use::read);
    const tav::instance::Controller& c = *controller;
    const tav::util::upath root(t.absolute_root());
    const std::string file = tav::instance::main_config_path(root).utf8();
    const bool xml = !(c.instance_version() < tav::util::VersionNumber(2, 0, 0));
    std::vector<tav::instance::ignored_setting> ignored;
    if (xml) {
        t.step("checking " + zel::terminal_text(file) + " for elements and attributes the reader ignores");
        ignored = tav::instance::check_xml_main_config(root);
    }
    zel::json::value list = zel::json::value::array();
    std::string text;
    for (const auto& item : ignored) {
        const std::string line = tav::instance::ignored_setting_text(item);
        zel::json::value v = zel::json::value::object();
        v.set("kind", item.kind == tav::instance::ignored_kind::element ? "element" : "attribute")
            .set("name", item.name)
            .set("parent", item.parent)
            .set("reason", item.reason)
            .set("file", item.file.utf8())
            .set("line", item.line ? zel::json::value(static_cast<long long>(item.line)) : zel::json::value())
            .set("column", item.column ? zel::json::value(static_cast<long long>(item.column)) : zel::json::value())
            .set("text", line);
        list.push(v);
        text += (text.empty() ? "" : "\n") + zel::terminal_text(line);
    }
    t.values()
        .set("root", t.absolute_root())
        .set("config_file", file)
        .set("config_format", xml ? "xml" : "legacy")
        .set("ignored", list);
    if (ignored.empty()) {
        // A legacy line is read or refused; none is passed over.
        zel::out_line(zel::terminal_text(file) + ": nothing in it is ignored" +
                      (xml ? std::string(".") : std::string(" (the legacy line format reads or refuses each key).")));
        return zel::exit_code::done;
    }
    zel::out_line(text);
    return zel::exit_code::ignored_settings;
}

}  // namespace

int main(int argc, char** argv) {
    zel::tool t("zel-info", "ROOT [--timeout SECONDS] [--history [N] | --check] [--json]",
                "Shows the UUID, the format version and a summary of the settings of the\n"
                "instance at ROOT: every folder and file as an absolute path, marked\n"
                "\"(default)\" where the setting is absent, and the HTTP address as\n"
                "configured and as resolved. With --history: the last N actions on the\n"
                "instance from its audit record instead, oldest first. With --check: each\n"
                "element and attribute of the main configuration that its reader ignores,\n"
                "with file, line and column (exit code 7 when there is any).",
                "on standard error: each file read (the version file, the UUID, the main "
                "configuration, the server's records), the shared lock, each with the time since "
                "the start, and a last line with the exit code and the time taken");
    t.enable_json();
    double timeout = 30;
    std::size_t history = 0;
    bool check = false;
    t.options().add_options()("timeout", zel::po::value<double>(&timeout)->value_name("SECONDS")->default_value(30, ""),
                              "seconds the whole run may take (it reads files and waits for nothing: the shared "
                              "lock never waits, and the HTTP address is resolved without a name service); default 30")(
        "history", zel::po::value<std::size_t>(&history)->value_name("[N]")->implicit_value(10, ""),
        "show the last N actions (default 10) from the audit record of the instance, one a line; "
        "with --json as the array \"history\"")(
        "check", zel::po::bool_switch(&check),
        "check the main configuration: list each element and attribute its reader ignores, with file, line and "
        "column (exit 7 when there is one)");
    if (auto done = t.parse(argc, argv)) return *done;
    if (!zel::valid_timeout(timeout)) return t.usage_error("--timeout wants a number of seconds, 0 or more");

    const bool show_history = t.vars().count("history") != 0;
    if (show_history && check) return t.usage_error("--history and --check exclude each other");
    return t.run(zel::exit_code::failed, [&]() {
        if (check) return check_configuration(t);
        if (show_history) {
            // The record is read as it is, without the lock: a line being
            // written meanwhile is left out, never half read.
            t.check_instance();
            const auto events = tav::instance::read_audit(tav::util::upath(t.absolute_root()), history);
            zel::json::value list = zel::json::value::array();
            std::string text;
            for (const auto& e : events) {
                list.push(zel::audit_json(e));
                text += (text.empty() ? "" : "\n") + zel::terminal_text(tav::instance::audit_text(e)) +
                        (e.phase == "end" ? "" : " [no end line: the tool ended before it finished]");
            }
            t.values().set("root", t.absolute_root()).set("history", list);
            zel::out_line(text.empty() ? "No action is recorded in " + t.absolute_root() + "/" +
                                             tav::instance::audit_record_name + "."
                                       : text);
            return zel::exit_code::done;
        }
        boost::asio::io_service io;
        const auto controller = t.open_instance(io, zel::use::read);
        tav::instance::Controller& c = *controller;
        const auto lock = t.lock_shared(c);
        const bool xml = !(c.instance_version() < tav::util::VersionNumber(2, 0, 0));
        const zel::instance_places p = zel::find_places(c, t.absolute_root());

        std::ostringstream uuid;
        uuid << c.instance_uuid();
        boost::optional<std::string> endpoint;
        if (c.control_endpoint) {
            std::ostringstream text;
            text << *c.control_endpoint;
            endpoint = text.str();
        }
        const std::vector<entry> entries = {
            text_entry("root", "instance root", t.absolute_root()),
            text_entry("uuid", "uuid", uuid.str()),
            text_entry("format_version", "format version", c.instance_version().str()),
            text_entry("config_format", "main configuration", std::string(xml ? "xml" : "legacy")),
            text_entry("config_file", "main configuration file", p.config_file),
            text_entry("http", "http address", p.http),
            {"http_resolved", "http address resolved",
             p.http_resolved ? zel::json::value(*p.http_resolved) : zel::json::value(),
             p.http_resolved ? *p.http_resolved
                             : p.http ? "(not resolved: " + p.http_error + ")" : "(none)"},
            text_entry("pid_root", "pid folder", p.pid_folder, p.pid_folder_default),
            text_entry("socket_root", "socket folder", p.socket_folder, p.socket_folder_default),
            text_entry("log_root", "log folder", p.log_folder, p.log_folder_default),
            text_entry("log_file", "log file", p.log_file, p.log_folder_default),
            text_entry("server_program", "server program", p.server_program, p.server_program_default),
            text_entry("control_endpoint_file", "control endpoint file", p.control_endpoint_file),
            text_entry("master_pid_file", "master pid file", p.master_pid_file),
            text_entry("control_endpoint", "recorded control endpoint", endpoint),
            {"master_pid", "recorded master pid",
             c.master_pid ? zel::json::value(*c.master_pid) : zel::json::value(),
             c.master_pid ? std::to_string(*c.master_pid) : "(none)"},
        };
        zel::json::value defaults = zel::json::value::array();
        std::ostringstream out;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const entry& e = entries[i];
            t.values().set(e.key, e.json);
            if (e.is_default) defaults.push(e.key);
            std::string label = e.label + ":";
            label.resize(std::max<std::size_t>(label.size() + 1, 27), ' ');
            out << (i ? "\n" : "") << label << zel::terminal_text(e.text) << (e.is_default ? " (default)" : "");
        }
        // An address that does not resolve: the reason is a member of its own.
        if (p.http && !p.http_resolved) t.values().set("http_error", p.http_error);
        t.values().set("defaults", defaults);
        zel::out_line(out.str());
        return zel::exit_code::done;
    });
}
