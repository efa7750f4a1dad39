// zel-stop ROOT [--timeout SECONDS] [--kill | --purge]
// Stops the instance's server in the orderly way, or forcibly terminates
// its processes (--kill), or deletes the files of a previous run (--purge).
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/tuple/tuple.hpp>

#include <tav/instance/Controller.hpp>
#include <tav/instance/exceptions.hpp>

#include "common.hpp"

namespace {

// Extra time the server has to exit after it answered the stop command.
constexpr unsigned exit_grace_seconds = 10;

// What the watchdog needs, prepared before it can fire.
char pending_path[4096];
const char exit_timeout_text[] =
    "The server answered the stop command but did not exit in time.\n"
    "Run \"zel-stop --kill\" to forcibly terminate the server.\n";

// The library waits for the master process to exit without a time limit;
// this bounds that wait. It removes the pending file the exclusive lock
// would have removed, reports, and ends the tool.
void on_watchdog(int) {
    ::unlink(pending_path);
    ssize_t ignored = ::write(2, exit_timeout_text, sizeof exit_timeout_text - 1);
    (void)ignored;
    ::_exit(1);
}

void arm_watchdog(const std::string& root, double seconds) {
    const std::string path = root + "/.zel_pending";
    if (path.size() < sizeof pending_path) std::memcpy(pending_path, path.c_str(), path.size() + 1);
    struct sigaction sa {};
    sa.sa_handler = on_watchdog;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGALRM, &sa, nullptr);
    ::alarm(static_cast<unsigned>(std::ceil(seconds)) + exit_grace_seconds);
}

}  // namespace

int main(int argc, char** argv) {
    zel::tool t("zel-stop", "ROOT [--timeout SECONDS] [--kill | --purge]",
                "Stops the server of the instance at ROOT: asks it to stop and waits for it\n"
                "to exit; with --kill terminates its processes by force and deletes the files\n"
                "of its run; with --purge only deletes those files.");
    double timeout = 30;
    bool kill = false, purge = false;
    t.options().add_options()("timeout", zel::po::value<double>(&timeout)->default_value(30),
                              "seconds to wait for the server's answer to the stop command")(
        "kill", zel::po::bool_switch(&kill),
        "terminate the server's processes by force, then delete the files of its run")(
        "purge", zel::po::bool_switch(&purge),
        "delete the records and socket files of a previous run (processes are left alone)");
    if (auto done = t.parse(argc, argv)) return *done;
    if (!zel::valid_timeout(timeout)) {
        return t.usage_error("--timeout wants a number of seconds, 0 or more");
    }
    if (kill && purge) return t.usage_error("--kill and --purge exclude each other");

    return t.run(1, [&]() {
        const auto wait = zel::seconds_to_duration(timeout);
        boost::asio::io_service io;
        const auto controller = t.open_instance(io);
        tav::instance::Controller& c = *controller;
        const auto lock = t.lock_exclusive(c, "STOP");

        if (kill) {
            try {
                c.kill();
            } catch (const tav::instance::instance_is_stopped_error& e) {
                zel::err_line(e.what());
                return 3;
            }
            zel::out_line("Terminated the server's processes and deleted the files of its run.");
            return 0;
        }

        if (purge) {
            // Purging the records of a healthy server would leave it running
            // with nothing that names it; that is refused. Every other state,
            // the failures of ping included, is what --purge is for.
            bool running = false;
            try {
                running = boost::get<0>(c.ping());
            } catch (const std::exception&) {
            }
            if (running) {
                zel::err_line("The server is running and answers; stop it with \"zel-stop\", or "
                              "end it with \"zel-stop --kill\".");
                return 1;
            }
            c.read_pid_endpoint_files();
            if (!zel::holds_records(c)) {
                zel::err_line("Nothing to purge: no files of a previous run are left.");
                return 3;
            }
            c.purge();
            zel::out_line("Deleted the files of the previous run.");
            return 0;
        }

        const auto state = c.ping();
        if (!boost::get<0>(state)) {
            if (zel::holds_records(c)) {
                zel::err_line(zel::left_behind_message);
                return 1;
            }
            zel::err_line("The server is not running.");
            return 3;
        }
        arm_watchdog(t.root_text(), timeout);
        const auto reply = c.stop(wait);
        ::alarm(0);
        const int status = boost::get<0>(reply);
        std::string text = boost::get<1>(reply);
        while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.erase(0, 1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
        zel::out_line("Server stopped (status " + std::to_string(status) +
                      (text.empty() ? std::string(")") : "): " + text));
        return status == 0 ? 0 : 1;
    });
}
