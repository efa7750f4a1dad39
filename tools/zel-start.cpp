// zel-start ROOT [--timeout SECONDS] [--keep] [--json]
// Starts the instance's server detached from the terminal and waits, for a
// bounded time, until it answers a ping.
#include <boost/asio/io_service.hpp>

#include <tav/instance/Controller.hpp>
#include <tav/instance/diagnosis.hpp>

#include "common.hpp"
#include "diagnosis_text.hpp"
#include "start_server.hpp"

int main(int argc, char** argv) {
    zel::tool t("zel-start", "ROOT [--timeout SECONDS] [--keep] [--json]",
                "Starts the server of the instance at ROOT, detached from the terminal, with\n"
                "its output in a log file of the instance, and waits until it answers. A server\n"
                "that exits or does not answer in time is terminated (its process group).",
                "on standard error: each file read, the exclusive lock START, each ping of the new "
                "server with the library's progress lines, the start record and the audit record "
                "written, each with the time since the start, and a last line with the exit code "
                "and the time taken");
    double timeout = 30;
    bool keep = false;
    std::string fault;
    t.enable_json();
    t.options().add_options()("timeout", zel::po::value<double>(&timeout)->value_name("SECONDS")->default_value(30, ""),
                              "seconds the whole start may take (lock, launch, first answer); default 30")(
        "keep", zel::po::bool_switch(&keep), "leave a server that failed to start running, for a look at it");
    // For tests only, so not listed in --help (nor in the manual page or the
    // completion): starts the stand-in server with its fault switch NAME.
    t.hidden().add_options()("test-fault", zel::po::value<std::string>(&fault));
    if (auto done = t.parse(argc, argv)) return *done;
    if (!zel::valid_timeout(timeout)) {
        return t.usage_error("--timeout wants a number of seconds, 0 or more");
    }

    return t.run(zel::exit_code::failed, [&]() {
        const auto deadline = zel::deadline_after(timeout);
        boost::asio::io_service io;
        const auto controller = t.open_instance(io);
        tav::instance::Controller& c = *controller;
        const auto lock = t.lock_exclusive(c, "START", deadline);

        const auto d = tav::instance::diagnose(tav::util::upath(t.absolute_root()), deadline);
        // What --json shows when nothing is started: the running server, or
        // the diagnosis that kept the start from happening.
        t.values()
            .set("started", false)
            .set("pid", d.state == tav::instance::instance_state::running && d.master_pid
                            ? zel::json::value(static_cast<long long>(*d.master_pid))
                            : zel::json::value())
            .set("launched_pid", zel::json::value())
            .set("answer", d.state == tav::instance::instance_state::running ? zel::json::value(d.answer_text)
                                                                              : zel::json::value())
            .set("log_file", zel::find_places(c, t.absolute_root()).log_file)
            .set("kept", false)
            .set("before", zel::diagnosis_json(d));
        if (d.state == tav::instance::instance_state::running) {
            // Already in effect: a success, as for an init script's start.
            zel::out_line("The server is already running (pid " + std::to_string(*d.master_pid) +
                          "): " + zel::terminal_text(d.answer_text));
            return zel::exit_code::done;
        }
        if (d.state != tav::instance::instance_state::stopped) {
            zel::print_state(d, true);
            return zel::exit_code::failed;
        }

        return zel::start_server(t, c, deadline, timeout, keep, fault);
    });
}
