// The control channel and ping, next to a raw blocking round trip of the
// same line to the same loopback peer.
//   ping_channel: send_command + timed_wait_for_reply on a connected
//                 Controller (the reply is then taken out of the buffer)
//   ping_full:    ping on a connected Controller (it rereads both records)
//   raw:          one write of "ping\n", reads until the reply's line feed
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <tav/instance/Controller.hpp>

#include "support.hpp"

namespace {

using qozel_bench::loopback_peer;
using qozel_bench::raw_client;
using qozel_bench::small_instance;

const char ping_line[] = "ping\n";

// One peer and one instance whose records name it, for the whole run.
// The client (this thread) and the peer each keep to a CPU of their own, so
// that every round trip, the library's and the raw one, crosses between
// the same two CPUs instead of wherever the scheduler puts them.
struct fixture {
    std::pair<int, int> cpus = qozel_bench::two_cpus();
    loopback_peer peer{static_cast<long>(::getpid()), cpus.first};
    small_instance instance;
    fixture() {
        qozel_bench::pin_this_thread(cpus.second);
        instance.write_records(peer.port(), static_cast<long>(::getpid()));
    }
};

fixture& shared() {
    static fixture f;
    return f;
}

// A Controller on the instance, connected to the peer.
struct connected_controller {
    boost::asio::io_service io;
    tav::instance::Controller controller{io, tav::util::upath(shared().instance.str()), nullptr};
    connected_controller() {
        controller.read_pid_endpoint_files();
        controller.connect();
    }
};

void raw_round_trip(benchmark::State& state) {
    raw_client client(shared().peer.port());
    for (auto _ : state) benchmark::DoNotOptimize(client.round_trip(ping_line, sizeof ping_line - 1));
}

void lib_ping_channel(benchmark::State& state) {
    connected_controller c;
    const std::string line(ping_line);
    const boost::posix_time::time_duration timeout = boost::posix_time::seconds(5);
    auto& reply = c.controller.reply_buffer();
    for (auto _ : state) {
        c.controller.send_command(line);
        c.controller.timed_wait_for_reply(timeout);
        benchmark::DoNotOptimize(reply.size());
        reply.consume(reply.size());
    }
}

void lib_ping_full(benchmark::State& state) {
    connected_controller c;
    for (auto _ : state) {
        const auto result = c.controller.ping();
        if (!result.get<0>()) {
            state.SkipWithError("ping did not answer true");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}

BENCHMARK(lib_ping_channel)->Name("lib/ping_channel")->Unit(benchmark::kMicrosecond);
BENCHMARK(raw_round_trip)->Name("raw/ping_channel")->Unit(benchmark::kMicrosecond);
BENCHMARK(lib_ping_full)->Name("lib/ping_full")->Unit(benchmark::kMicrosecond);
BENCHMARK(raw_round_trip)->Name("raw/ping_full")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return qozel_bench::run_benchmarks(argc, argv); }
