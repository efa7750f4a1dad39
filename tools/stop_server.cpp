// The orderly stop of an instance's server: the stop command, the wait for
// its master's exit, and the files its run left behind.
#include "stop_server.hpp"

#include "audit_session.hpp"
#include "diagnosis_text.hpp"
#include "exit_codes.hpp"
#include "output.hpp"

namespace zel {

json::value stop_json(const tav::instance::stop_outcome& reply, bool exited) {
    json::value out = json::value::object();
    out.set("answered", reply.answered)
        .set("status", reply.answered ? json::value(reply.status) : json::value())
        .set("text", reply.text)
        .set("error", reply.answered ? json::value() : json::value(reply.error))
        .set("exited", exited);
    return out;
}

int stop_server(const tav::instance::diagnosis& d, const std::chrono::steady_clock::time_point& started,
                const std::chrono::steady_clock::time_point& deadline, const std::string& hint,
                json::value* report) {
    const auto reply = tav::instance::request_stop(d, deadline);
    if (report) *report = stop_json(reply, false);
    // The master that answered the ping is the one addressed, by its ID on
    // this host (its record names it by its ID in its own PID namespace).
    const boost::optional<long> addressed = tav::instance::addressed_master(d);
    if (addressed) {
        tav::instance::audit_signal stop;
        stop.pid = *addressed;
        stop.role = "master";
        stop.signal = "stop command";
        stop.verdict = "instance";
        stop.sent = true;
        stop.note = reply.answered ? "answered status " + std::to_string(reply.status) : "no answer: " + reply.error;
        audit_signalled(stop);
    }
    if (!reply.answered) {
        err_line("The server did not answer the stop command: " + terminal_text(reply.error) + ".\n" + hint);
        return exit_code::failed;
    }
    if (addressed && !tav::instance::wait_for_exit({*addressed}, deadline).empty()) {
        err_line("The server answered the stop command but did not exit within " +
                 seconds_text(std::chrono::steady_clock::now() - started) + ".\n" + hint);
        return exit_code::failed;
    }
    if (report) *report = stop_json(reply, true);
    // What the server left behind (the start record of its run) goes once
    // nothing of the instance runs.
    const auto after = tav::instance::diagnose(d.root, std::chrono::steady_clock::now());
    if (after.state == tav::instance::instance_state::stopped) {
        try {
            tav::instance::purge_files(after, false, audit_observer());
        } catch (const std::exception& e) {
            err_line(std::string("Could not delete a file of the run: ") + e.what());
        }
    }
    // A stop that leaves a process of the instance alive (another master
    // the scan found in the root, a worker that outlived its master) has not
    // stopped the instance.
    const auto live = live_processes(after);
    if (!live.empty()) {
        std::string names;
        for (std::size_t i = 0; i < live.size(); ++i) names += (i ? ", " : "") + process_label(*live[i]);
        out_line("Server stopped (status " + std::to_string(reply.status) + ").");
        err_line("Processes of the instance are still alive: " + terminal_text(names) + ".\n" + hint);
        return exit_code::failed;
    }
    out_line("Server stopped (status " + std::to_string(reply.status) +
             (reply.text.empty() ? std::string(")") : "): " + terminal_text(reply.text)));
    return reply.status == 0 ? exit_code::done : exit_code::failed;
}

}  // namespace zel
