// How the cost of one status grows with the host (scale_status): one
// `zel-status` process over one running and one stopped instance with 0,
// 500 and 2,000 unrelated sleeping processes on the host
// (scale/unrelated_N), and over one stopped instance while 1, 10, 100 and
// 1,000 other instances run (scale/instances_N). Absolute figures for
// bench/plot, not pairs: the program is not one of bench/run's, since its
// fleet of 1,000 instances takes minutes to start.
//
// QOZEL_BENCH_BIN names the folder of the tools to measure (another build's,
// for a before-and-after figure); the stand-in server comes with them. The
// sleeping processes are children of this program, killed and reaped by
// their PIDs; every instance started is stopped with zel-stop when the
// program ends, and a master still there then is killed by its PID.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support.hpp"

namespace {

using qozel_bench::run;

const std::string& bin() {
    static const std::string folder = qozel_bench::tools_folder();
    return folder;
}

// Instances made with zel-create and, when asked, started with zel-start.
struct instances {
    qozel_bench::scratch_dir dir;
    std::string stopped = dir.file("stopped");
    std::string running = dir.file("running");
    std::vector<std::string> others;
    std::vector<long> masters;

    instances() {
        if (run({bin() + "/zel-create", stopped}) != 0 || run({bin() + "/zel-create", running}) != 0)
            throw std::runtime_error("cannot create the instances");
        start(running);
    }
    ~instances() {
        run({bin() + "/zel-stop", running, "--timeout", "10"});
        for (const auto& root : others) run({bin() + "/zel-stop", root, "--timeout", "10"});
        for (const long pid : masters) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            if (pid > 0 && std::getline(in, name) && name == "zel_master_app") ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
    instances(const instances&) = delete;
    instances& operator=(const instances&) = delete;

    void start(const std::string& root) {
        if (run({bin() + "/zel-start", root}) != 0) throw std::runtime_error("cannot start " + root);
        std::ifstream in(root + "/.zel_master_pid");
        long pid = 0;
        if (in >> pid) masters.push_back(pid);
    }

    // Other running instances, `count` of them in all.
    void grow_to(std::size_t count) {
        while (others.size() < count) {
            const std::string root = dir.file("other-" + std::to_string(others.size()));
            if (run({bin() + "/zel-create", root}) != 0) throw std::runtime_error("cannot create " + root);
            others.push_back(root);
            start(root);
        }
    }
};

instances& shared() {
    static instances i;
    return i;
}

void timed_status(benchmark::State& state, const std::vector<std::string>& args, int expected) {
    for (auto _ : state) {
        if (run(args) != expected) {
            state.SkipWithError("zel-status did not give the expected state");
            break;
        }
    }
}

void unrelated(benchmark::State& state) {
    instances& i = shared();
    qozel_bench::sleeping_crowd crowd(static_cast<int>(state.range(0)));
    timed_status(state, {bin() + "/zel-status", i.running, i.stopped}, 3);
}

void other_instances(benchmark::State& state) {
    instances& i = shared();
    i.grow_to(static_cast<std::size_t>(state.range(0)));
    timed_status(state, {bin() + "/zel-status", i.stopped}, 3);
}

}  // namespace

// In this order: the fleet only grows.
BENCHMARK(unrelated)->Name("scale/unrelated")->Arg(0)->Arg(500)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(other_instances)->Name("scale/instances")->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Not interleaved: the fleet of other instances only grows.
    std::vector<char*> args(argv, argv + argc);
    std::string in_order = "--benchmark_enable_random_interleaving=false";
    args.push_back(in_order.data());
    return qozel_bench::run_benchmarks(static_cast<int>(args.size()), args.data());
}
