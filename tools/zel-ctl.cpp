// zel-ctl ROOT COMMAND [ARG...]
// Sends one of the server's commands and prints its status and texts.
//   statistics [ARG...] | profile on|off [ARG...] | profile-status | support-info
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/tuple/tuple.hpp>

#include <tav/instance/Controller.hpp>
#include <tav/instance/diagnosis.hpp>

#include "diagnosis_text.hpp"

#include "common.hpp"

int main(int argc, char** argv) {
    zel::tool t("zel-ctl",
                "ROOT statistics [ARG...] | profile on|off [ARG...] | profile-status |\n"
                "       support-info [--timeout SECONDS]",
                "Sends a command to the running server of the instance at ROOT and prints\n"
                "the status the server answers (first line) and its texts. Arguments that\n"
                "begin with '-' follow a '--'.",
                "on standard error: each file read, the shared lock, the evidence of the "
                "instance's state (as zel-status --explain shows it), the command and the "
                "endpoint it is sent to, the library's progress lines and how long the answer "
                "took, each with the time since the start, and a last line with the exit code");
    t.enable_json();
    double timeout = 30;
    std::string command;
    std::vector<std::string> args;
    t.options().add_options()("timeout", zel::po::value<double>(&timeout)->value_name("SECONDS")->default_value(30, ""),
                              "seconds the whole run may take (support-info); default 30");
    t.hidden().add_options()("command", zel::po::value<std::string>(&command))(
        "args", zel::po::value<std::vector<std::string>>(&args));
    t.positional().add("command", 1).add("args", -1);
    if (auto done = t.parse(argc, argv)) return *done;
    if (!zel::valid_timeout(timeout)) {
        return t.usage_error("--timeout wants a number of seconds, 0 or more");
    }

    bool on = false;
    if (command == "statistics") {
    } else if (command == "profile") {
        if (args.empty() || (args[0] != "on" && args[0] != "off")) {
            return t.usage_error("profile wants \"on\" or \"off\"");
        }
        on = args[0] == "on";
        args.erase(args.begin());
    } else if (command == "profile-status" || command == "support-info") {
        if (!args.empty()) return t.usage_error(command + " takes no arguments");
    } else {
        return t.usage_error(command.empty() ? "the command is missing"
                                             : "unknown command \"" + command + "\"");
    }

    for (const auto& a : args) {
        if (a.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
            return t.usage_error("an argument holds a line feed or carriage return, which would end the command; "
                                 "nothing was sent");
        }
    }

    return t.run(zel::exit_code::failed, [&]() {
        // One deadline for the whole run: the ping and the command share it.
        const auto deadline = zel::deadline_after(timeout);
        boost::asio::io_service io;
        const auto controller = t.open_instance(io, zel::use::read);
        tav::instance::Controller& c = *controller;
        const auto lock = t.lock_shared(c);
        // The recorded endpoint and PID, as the ping reads them again.
        const auto records = [&c](zel::json::value& values) {
            std::ostringstream endpoint;
            if (c.control_endpoint) endpoint << *c.control_endpoint;
            values
                .set("control_endpoint",
                     c.control_endpoint ? zel::json::value(endpoint.str()) : zel::json::value())
                .set("master_pid", c.master_pid ? zel::json::value(*c.master_pid) : zel::json::value());
            return endpoint.str();
        };
        zel::json::value arguments = zel::json::value::array();
        for (const auto& a : args) arguments.push(a);
        t.values().set("command", command).set("arguments", arguments);
        records(t.values());
        t.values().set("status", zel::json::value()).set("texts", zel::json::value::array());
        // The diagnosis makes sure that the server answering is this
        // instance's: a copy of another instance's records names a server
        // that is not.
        t.step("diagnosing the instance");
        const auto d = tav::instance::diagnose(tav::util::upath(t.absolute_root()), std::min(deadline, std::chrono::steady_clock::now() +
                                                                               zel::library_wait));
        if (t.progress()) zel::print_evidence(d, std::cerr);
        c.read_pid_endpoint_files();
        const std::string endpoint = records(t.values());
        if (d.state != tav::instance::instance_state::running || !c.master_pid || !d.master_pid ||
            static_cast<long>(*c.master_pid) != *d.master_pid) {
            if (d.state == tav::instance::instance_state::stopped) {
                zel::err_line("The server is not running.\nRun \"zel-start\" to start it.");
                return zel::exit_code::not_running;
            }
            zel::print_state(d, true);
            return zel::exit_code::failed;
        }
        const double begun = t.elapsed_ms();
        t.step("sending " + command + " to the server at " + endpoint);

        int status = 0;
        std::vector<std::string> texts;
        if (command == "statistics") {
            const auto reply = c.statistics(args);
            status = boost::get<0>(reply);
            texts.push_back(boost::get<1>(reply));
        } else if (command == "profile" || command == "profile-status") {
            std::string first, second;
            status = command == "profile" ? c.profile(on, args, first, second)
                                          : c.profile_status(first, second);
            texts = {first, second};
        } else {
            const auto reply = c.support_info(zel::time_left(deadline, std::chrono::steady_clock::duration::max()));
            status = boost::get<0>(reply);
            // The text is the rest of the status line and every line after
            // it, as received; only the blanks after the status number and
            // the final line feed are left out.
            std::string text = boost::get<1>(reply);
            text.erase(0, text.find_first_not_of(' '));
            if (!text.empty() && text.back() == '\n') text.pop_back();
            texts.push_back(text);
        }
        char took[32];
        std::snprintf(took, sizeof took, "%.1f ms", t.elapsed_ms() - begun);
        t.step("the server answered status " + std::to_string(status) + " in " + took);
        zel::json::value text_values = zel::json::value::array();
        for (const auto& text : texts) text_values.push(text);
        t.values().set("status", status).set("texts", text_values);
        zel::out_line("status " + std::to_string(status));
        // A reply text may span lines (support_info): its line feeds are the
        // protocol's.
        for (const auto& text : texts) zel::out_line(zel::terminal_lines(text));
        return status == 0 ? zel::exit_code::done : zel::exit_code::server_status;
    });
}
