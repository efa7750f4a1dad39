// zel-restart ROOT [--timeout SECONDS] [--keep] [--json]
// Stops the instance's server in the orderly way and starts it again, under
// one exclusive lock and one deadline; a stopped instance is simply started.
#include <chrono>
#include <iostream>
#include <string>

#include <boost/asio/io_service.hpp>

#include <tav/instance/Controller.hpp>
#include <tav/instance/diagnosis.hpp>

#include "common.hpp"
#include "diagnosis_text.hpp"
#include "start_server.hpp"
#include "stop_server.hpp"

namespace {

using std::chrono::steady_clock;
using tav::instance::instance_state;

const char* const kill_hint = "Run \"zel-stop --kill\" to forcibly terminate the server, then \"zel-start\".";

}  // namespace

int main(int argc, char** argv) {
    zel::tool t("zel-restart", "ROOT [--timeout SECONDS] [--keep] [--json]",
                "Restarts the server of the instance at ROOT: asks it to stop, waits for it to\n"
                "exit and starts it again, all under one exclusive lock. A stopped instance is\n"
                "simply started. In any other state (crashed, not answering, ...) nothing is\n"
                "done: the state is reported with its remedy.",
                "on standard error: each file read, the exclusive lock RESTART, the evidence of the "
                "instance's state before the stop (as zel-status --explain shows it), each ping "
                "of the new server with the library's progress lines, the start record and the "
                "audit record written, and a last line with the exit code and the time taken");
    double timeout = 60;
    bool keep = false;
    t.enable_json();
    t.options().add_options()("timeout", zel::po::value<double>(&timeout)->value_name("SECONDS")->default_value(60, ""),
                              "seconds the whole restart may take (lock, stop, wait for exit, start); default 60")(
        "keep", zel::po::bool_switch(&keep), "leave a server that failed to start running, for a look at it");
    if (auto done = t.parse(argc, argv)) return *done;
    if (!zel::valid_timeout(timeout)) {
        return t.usage_error("--timeout wants a number of seconds, 0 or more");
    }

    return t.run(zel::exit_code::failed, [&]() {
        const auto started = steady_clock::now();
        const auto deadline = zel::deadline_after(timeout);
        boost::asio::io_service io;
        // The configuration must load before anything is stopped: a server
        // that could not be started again is better left running.
        const auto controller = t.open_instance(io);
        tav::instance::Controller& c = *controller;
        const auto lock = t.lock_exclusive(c, "RESTART", deadline);

        const auto d = tav::instance::diagnose(tav::util::upath(t.absolute_root()), deadline);
        zel::print_config_note(d);
        if (t.progress()) zel::print_evidence(d, std::cerr);
        // What --json shows: the diagnosis before, the stop (when one was
        // sent), the state between stop and start, and the start.
        auto& values = t.values();
        values.set("stop", zel::json::value())
            .set("between", zel::json::value())
            .set("started", false)
            .set("pid", zel::json::value())
            .set("launched_pid", zel::json::value())
            .set("answer", zel::json::value())
            .set("log_file", zel::find_places(c, t.absolute_root()).log_file)
            .set("kept", false)
            .set("before", zel::diagnosis_json(d));
        if (d.state == instance_state::stopped) {
            zel::out_line("The server is not running; starting it.");
        } else if (d.state == instance_state::running) {
            // A server that answers another status or does not go is left
            // as it is: nothing is started.
            zel::json::value stop;
            const int stopped = zel::stop_server(d, started, deadline, kill_hint, &stop);
            values.set("stop", std::move(stop));
            if (stopped != zel::exit_code::done) return stopped;
            // What the server left behind is looked at anew before the start.
            const auto after = tav::instance::diagnose(tav::util::upath(t.absolute_root()), deadline);
            values.set("between", zel::diagnosis_json(after));
            if (after.state != instance_state::stopped) {
                zel::print_state(after, true);
                return zel::exit_code::failed;
            }
            // The Controller still holds the records of the stopped server
            // (a record that is missing leaves what was read before); the
            // start must wait for the new server's own.
            c.control_endpoint = boost::none;
            c.master_pid = boost::none;
        } else {
            zel::print_state(d, true);
            return zel::exit_code::failed;
        }
        return zel::start_server(t, c, deadline, timeout, keep, std::string());
    });
}
