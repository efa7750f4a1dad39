// kill over a PID folder of 10, 100 and 1,000 worker PID files that name no
// live process (kill_10, kill_100, kill_1k), next to a raw readdir + read
// loop over the same files. kill ends with purge, so the records are
// written again before each run, outside the timed region.
//
// The pairs time kill(scan) with the caller's scan of the process table,
// taken before each run outside the timed region: what the scan costs grows
// with the host, not with the instance, so it is timed on a line of its own
// (host/scan_before_kill), and so is kill() with a scan of its own
// (host/scan_and_kill_10, host/scan_and_kill_1k), what a caller without an
// earlier scan pays.
//
// The PIDs lie above the system's largest process ID whenever there is room
// for them below the library's limit: no process can have such an ID, so
// the benchmark cannot terminate anything. Otherwise IDs that no process
// has when the files are made are used.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>

#include <tav/instance/Controller.hpp>
#include <tav/instance/diagnosis.hpp>
#include <tav/util/process.hpp>

#include "support.hpp"

namespace {

using qozel_bench::small_instance;

// The library's largest process ID (the upper limit of kernel.pid_max).
const long pid_limit = 4194304;

long system_pid_max() {
    std::ifstream in("/proc/sys/kernel/pid_max");
    long value = 0;
    return (in >> value) && value > 0 ? value : pid_limit;
}

// `count` process IDs that name no live process.
std::vector<long> unused_pids(long count) {
    std::vector<long> pids;
    const long max = system_pid_max();
    if (pid_limit - max >= count) {
        for (long i = 0; i < count; ++i) pids.push_back(max + 1 + i);
        return pids;
    }
    for (long pid = max; pid > 1 && static_cast<long>(pids.size()) < count; --pid) {
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) pids.push_back(pid);
    }
    return pids;
}

struct kill_fixture {
    small_instance instance;
    std::string pid_dir = instance.file("run");
    long master;

    explicit kill_fixture(long n) {
        const std::vector<long> pids = unused_pids(n + 1);
        master = pids.back();
        for (long i = 0; i < n; ++i)
            qozel_bench::write_file(pid_dir + "/worker_" + std::to_string(i) + ".pid",
                                    std::to_string(pids[static_cast<std::size_t>(i)]) + "\n");
    }

    void leave_records() const { instance.write_records(40123, master); }
};

void lib_kill(benchmark::State& state) {
    kill_fixture f(static_cast<long>(state.range(0)));
    boost::asio::io_service io;
    tav::instance::Controller controller(io, tav::util::upath(f.instance.str()), nullptr);
    for (auto _ : state) {
        f.leave_records();
        const std::vector<tav::util::process::facts> scan = tav::instance::scan_processes();
        qozel_bench::time_manually(state, [&] { controller.kill(scan); });
    }
}

void host_kill(benchmark::State& state) {
    kill_fixture f(static_cast<long>(state.range(0)));
    boost::asio::io_service io;
    tav::instance::Controller controller(io, tav::util::upath(f.instance.str()), nullptr);
    for (auto _ : state) {
        f.leave_records();
        qozel_bench::time_manually(state, [&] { controller.kill(); });
    }
}

void host_scan(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tav::instance::scan_processes());
}

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void raw_kill(benchmark::State& state) {
    kill_fixture f(static_cast<long>(state.range(0)));
    std::string path = f.pid_dir + "/";
    const std::size_t dir_size = path.size();
    for (auto _ : state) {
        f.leave_records();
        qozel_bench::time_manually(state, [&] {
            DIR* d = ::opendir(f.pid_dir.c_str());
            if (d == nullptr) return;
            long sum = 0;
            char buf[64];
            while (const dirent* e = ::readdir(d)) {
                if (!starts_with(e->d_name, "worker_") && !starts_with(e->d_name, "logger")) continue;
                path.resize(dir_size);
                path += e->d_name;
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
                const ssize_t n = ::read(fd, buf, sizeof buf - 1);
                ::close(fd);
                if (n <= 0) continue;
                buf[n] = '\0';
                sum += std::strtol(buf, nullptr, 10);
            }
            ::closedir(d);
            benchmark::DoNotOptimize(sum);
        });
    }
}

BENCHMARK(lib_kill)->Name("lib/kill_10")->Arg(10)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(raw_kill)->Name("raw/kill_10")->Arg(10)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(lib_kill)->Name("lib/kill_100")->Arg(100)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(raw_kill)->Name("raw/kill_100")->Arg(100)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(lib_kill)->Name("lib/kill_1k")->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(raw_kill)->Name("raw/kill_1k")->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(host_scan)->Name("host/scan_before_kill")->Unit(benchmark::kMicrosecond);
BENCHMARK(host_kill)->Name("host/scan_and_kill_10")->Arg(10)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(host_kill)->Name("host/scan_and_kill_1k")->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return qozel_bench::run_benchmarks(argc, argv); }
