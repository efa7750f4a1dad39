// purge of 100, 1,000 and 10,000 socket files of the master among as many
// socket files of another process (purge_100, purge_1k, purge_10k), next to
// a raw readdir + unlink loop doing the same removals (the socket files and
// the two records). Making the files is left out of the timed region.
#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <boost/asio/io_service.hpp>

#include <tav/instance/Controller.hpp>

#include "support.hpp"

namespace {

using qozel_bench::small_instance;

// The master PID the records name; purge never looks at the process.
const long master = 4242;
const char* const prefix = "vornell-tav-local-socket.4242.";

struct purge_fixture {
    small_instance instance;
    std::string socket_dir = instance.file(".zel_socket");
    long files;

    explicit purge_fixture(long n) : files(n) {
        // Another server's socket files, which stay: 42420 shares the
        // master's digits, so only the prefix's final dot tells them apart.
        for (long i = 0; i < files; ++i)
            qozel_bench::touch(socket_dir + "/vornell-tav-local-socket.42420." + std::to_string(i));
    }

    // The master's socket files and the two records, as a dead server
    // leaves them.
    void leave_run_behind() const {
        for (long i = 0; i < files; ++i) qozel_bench::touch(socket_dir + "/" + prefix + std::to_string(i));
        instance.write_records(40123, master);
    }
};

void lib_purge(benchmark::State& state) {
    purge_fixture f(static_cast<long>(state.range(0)));
    boost::asio::io_service io;
    tav::instance::Controller controller(io, tav::util::upath(f.instance.str()), nullptr);
    for (auto _ : state) {
        f.leave_run_behind();
        qozel_bench::time_manually(state, [&] { controller.purge(); });
    }
}

void raw_purge(benchmark::State& state) {
    purge_fixture f(static_cast<long>(state.range(0)));
    const std::size_t prefix_size = std::strlen(prefix);
    const std::string endpoint_record = f.instance.file(".zel_control_endpoint");
    const std::string pid_record = f.instance.file(".zel_master_pid");
    std::string path = f.socket_dir + "/";
    const std::size_t dir_size = path.size();
    for (auto _ : state) {
        f.leave_run_behind();
        qozel_bench::time_manually(state, [&] {
            DIR* d = ::opendir(f.socket_dir.c_str());
            if (d == nullptr) return;
            while (const dirent* e = ::readdir(d)) {
                if (std::strncmp(e->d_name, prefix, prefix_size) != 0) continue;
                path.resize(dir_size);
                path += e->d_name;
                ::unlink(path.c_str());
            }
            ::closedir(d);
            ::unlink(endpoint_record.c_str());
            ::unlink(pid_record.c_str());
        });
    }
}

BENCHMARK(lib_purge)->Name("lib/purge_100")->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(raw_purge)->Name("raw/purge_100")->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(lib_purge)->Name("lib/purge_1k")->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(raw_purge)->Name("raw/purge_1k")->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(lib_purge)->Name("lib/purge_10k")->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(raw_purge)->Name("raw/purge_10k")->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return qozel_bench::run_benchmarks(argc, argv); }
