// Controller construction (and destruction) on a small instance of the
// current format, next to what it stands on: parsing the same main
// configuration with a long-lived XML parser, plus raw reads of the UUID
// and version files.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <boost/asio/io_service.hpp>

#include <tav/instance/Controller.hpp>

#include "raw_xml.hpp"
#include "support.hpp"

namespace {

using qozel_bench::small_instance;

// Reads a small file whole with open/read/close; returns the bytes read.
std::size_t read_small_file(const char* path) {
    char buf[512];
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return total;
}

void lib_construct(benchmark::State& state) {
    small_instance instance;
    const tav::util::upath root(instance.str());
    boost::asio::io_service io;
    for (auto _ : state) {
        tav::instance::Controller controller(io, root, nullptr);
        benchmark::DoNotOptimize(controller.settings());
    }
}

void raw_construct(benchmark::State& state) {
    small_instance instance;
    const qozel_bench::xml_library library;
    qozel_bench::raw_xml_parser parser;
    const qozel_bench::xml_file_name config(instance.file("config/main_config"));
    const std::string uuid = instance.file("uuid");
    const std::string version = instance.file(".zel_version");
    for (auto _ : state) {
        benchmark::DoNotOptimize(parser.parse(config.get()));
        benchmark::DoNotOptimize(read_small_file(uuid.c_str()));
        benchmark::DoNotOptimize(read_small_file(version.c_str()));
    }
}

BENCHMARK(lib_construct)->Name("lib/controller_construct")->Unit(benchmark::kMicrosecond);
BENCHMARK(raw_construct)->Name("raw/controller_construct")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return qozel_bench::run_benchmarks(argc, argv); }
