// What a busy host costs a tool (host_growth): one `zel-status` process
// over one running and one stopped instance of the stand-in server, with
// 2,000 unrelated sleeping processes on the host ("lib") and without them
// ("raw"), in the same run. The ratio is what every process of the host
// that is not the instance's adds to a status; the target holds it near 1.
//
// The sleeping processes are children of this program, started when the
// "lib" benchmark begins and killed and reaped by their PIDs when it ends;
// the instances are made with zel-create, the running one started with
// zel-start from the build tree's bin folder, once for the whole program,
// and stopped with zel-stop when it ends (a master still there then is
// killed by its PID).
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

using qozel_bench::run;

constexpr int unrelated_count = 2000;

// The two instances, for the whole program.
struct pair_of_instances {
    std::string bin = qozel_bench::tools_folder();
    qozel_bench::scratch_dir dir;
    std::string running = dir.file("running");
    std::string stopped = dir.file("stopped");
    long master = 0;

    pair_of_instances() {
        if (run({bin + "/zel-create", running}) != 0 || run({bin + "/zel-create", stopped}) != 0 ||
            run({bin + "/zel-start", running}) != 0)
            throw std::runtime_error("cannot create and start the instances");
        std::ifstream in(running + "/.zel_master_pid");
        in >> master;
    }
    ~pair_of_instances() {
        run({bin + "/zel-stop", running, "--timeout", "10"});
        std::ifstream in("/proc/" + std::to_string(master) + "/comm");
        std::string name;
        if (master > 0 && std::getline(in, name) && name == "zel_master_app") ::kill(static_cast<pid_t>(master), SIGKILL);
    }
    pair_of_instances(const pair_of_instances&) = delete;
    pair_of_instances& operator=(const pair_of_instances&) = delete;
};

pair_of_instances& shared() {
    static pair_of_instances p;
    return p;
}

using qozel_bench::sleeping_crowd;

// Times one whole zel-status process over both instances; it must exit
// with the status of a stopped instance among running ones (3).
void status_process(benchmark::State& state) {
    pair_of_instances& p = shared();
    const std::vector<std::string> args{p.bin + "/zel-status", p.running, p.stopped};
    for (auto _ : state) {
        if (run(args) != 3) {
            state.SkipWithError("zel-status did not find one instance running and one stopped");
            break;
        }
    }
}

void lib_host(benchmark::State& state) {
    shared();
    sleeping_crowd crowd(unrelated_count);
    status_process(state);
}

void raw_host(benchmark::State& state) { status_process(state); }

}  // namespace

BENCHMARK(lib_host)->Name("lib/host_growth")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(raw_host)->Name("raw/host_growth")->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return qozel_bench::run_benchmarks(argc, argv); }
