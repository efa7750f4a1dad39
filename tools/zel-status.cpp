// zel-status ROOT
// Tells whether the instance's server runs, with the exit codes that init
// scripts expect of a status action.
#include <boost/asio/io_service.hpp>
#include <boost/tuple/tuple.hpp>

#include <tav/instance/Controller.hpp>

#include "common.hpp"

namespace {

// The exit codes of a service status query.
constexpr int running = 0;
constexpr int dead_with_records = 1;
constexpr int not_running = 3;
constexpr int unknown = 4;

}  // namespace

int main(int argc, char** argv) {
    zel::tool t("zel-status", "ROOT",
                "Tells whether the server of the instance at ROOT runs and answers, and\n"
                "prints the text it answers with.",
                unknown);
    if (auto done = t.parse(argc, argv)) return *done;

    return t.run(unknown, [&]() {
        boost::asio::io_service io;
        const auto controller = t.open_instance(io, zel::use::read);
        tav::instance::Controller& c = *controller;
        const auto lock = t.lock_shared(c);
        const auto state = c.ping();
        if (boost::get<0>(state)) {
            zel::out_line("The server is running (pid " + std::to_string(*c.master_pid) +
                          "): " + boost::get<1>(state).value_or(""));
            return running;
        }
        if (zel::holds_records(c)) {
            zel::out_line(zel::left_behind_message);
            return dead_with_records;
        }
        zel::out_line("The server is not running.");
        return not_running;
    });
}
