// One status process over 100 running instances of the stand-in server
// (status_100): `zel-status ROOT...` for all of them as one process, next to
// one process of the minimal C probe (bench/probe/status_probe.c) over the
// same roots, which reads each endpoint record, connects, sends "ping" and
// reads the reply line. Both are whole processes, started and waited for in
// the timed region, so the figure holds what a monitor pays per run: the
// tool's start-up (loading and binding its libraries) and its work per
// instance.
//
// The instances are made with zel-create and started with zel-start from
// the build tree's bin folder, once for the whole program, and stopped with
// zel-stop when it ends; a master that is still there then is killed by
// its PID.
#include <signal.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

constexpr int instance_count = 100;

using qozel_bench::own_folder;
using qozel_bench::run;

long read_master_pid(const std::string& root) {
    std::ifstream in(root + "/.zel_master_pid");
    long pid = 0;
    return (in >> pid) ? pid : 0;
}

// Whether `pid` is a live process named zel_master_app.
bool is_master(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    return std::getline(in, name) && name == "zel_master_app";
}

// The running instances, for the whole program.
struct fleet {
    std::string bin = own_folder() + "/../bin";
    qozel_bench::scratch_dir dir;
    std::vector<std::string> roots;
    std::vector<long> masters;

    fleet() {
        for (int i = 0; i < instance_count; ++i) {
            const std::string root = dir.file("instance-" + std::to_string(i));
            if (run({bin + "/zel-create", root}) != 0 || run({bin + "/zel-start", root}) != 0)
                throw std::runtime_error("cannot create and start " + root);
            roots.push_back(root);
            masters.push_back(read_master_pid(root));
        }
    }
    ~fleet() {
        for (const auto& root : roots) run({bin + "/zel-stop", root, "--timeout", "10"});
        for (const long pid : masters)
            if (pid > 0 && is_master(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    fleet(const fleet&) = delete;
    fleet& operator=(const fleet&) = delete;
};

fleet& shared() {
    static fleet f;
    return f;
}

// Times one whole process of `program` over every root; it must exit 0.
void status_process(benchmark::State& state, const std::string& program) {
    fleet& f = shared();
    std::vector<std::string> args{program};
    args.insert(args.end(), f.roots.begin(), f.roots.end());
    for (auto _ : state) {
        if (run(args) != 0) {
            state.SkipWithError((program + " did not find every instance running").c_str());
            break;
        }
    }
}

void lib_status(benchmark::State& state) { status_process(state, shared().bin + "/zel-status"); }
void raw_status(benchmark::State& state) { status_process(state, own_folder() + "/status_probe"); }

}  // namespace

BENCHMARK(lib_status)->Name("lib/status_100")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(raw_status)->Name("raw/status_100")->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return qozel_bench::run_benchmarks(argc, argv); }
