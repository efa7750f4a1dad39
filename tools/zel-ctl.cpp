// zel-ctl ROOT COMMAND [ARG...]
// Sends one of the server's commands and prints its status and texts.
//   statistics [ARG...] | profile on|off [ARG...] | profile-status | support-info
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/tuple/tuple.hpp>

#include <tav/instance/Controller.hpp>

#include "common.hpp"

namespace {

constexpr int server_status_nonzero = 5;

}  // namespace

int main(int argc, char** argv) {
    zel::tool t("zel-ctl",
                "ROOT statistics [ARG...] | profile on|off [ARG...] | profile-status |\n"
                "       support-info [--timeout SECONDS]",
                "Sends a command to the running server of the instance at ROOT and prints\n"
                "the status the server answers (first line) and its texts. Arguments that\n"
                "begin with '-' follow a '--'.");
    double timeout = 30;
    std::string command;
    std::vector<std::string> args;
    t.options().add_options()("timeout", zel::po::value<double>(&timeout)->default_value(30),
                              "seconds the whole run may take (support-info)");
    t.hidden().add_options()("command", zel::po::value<std::string>(&command))(
        "args", zel::po::value<std::vector<std::string>>(&args));
    t.positional().add("command", 1).add("args", -1);
    t.set_epilogue("Exit codes: 0 the server answered status 0, 1 failed, 2 usage error,\n"
                   "3 the server is not running, 5 the server answered another status.\n");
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

    return t.run(1, [&]() {
        // One deadline for the whole run: the ping and the command share it.
        const auto deadline = zel::deadline_after(timeout);
        boost::asio::io_service io;
        const auto controller = t.open_instance(io);
        tav::instance::Controller& c = *controller;
        const auto lock = c.acquire_exclusive_shared_lock();
        // The ping makes sure that the server answering is this instance's.
        if (!boost::get<0>(c.ping(zel::time_left(deadline, std::chrono::seconds(5))))) {
            zel::err_line(zel::holds_records(c) ? zel::left_behind_message
                                                : "The server is not running.");
            return zel::holds_records(c) ? 1 : 3;
        }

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
        zel::out_line("status " + std::to_string(status));
        for (const auto& text : texts) zel::out_line(text);
        return status == 0 ? 0 : server_status_nonzero;
    });
}
