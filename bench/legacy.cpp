// Loading a legacy main configuration of 10,000, 100,000 and 1,000,000
// lines (legacy_10k, legacy_100k, legacy_1m) into its argument list, next
// to a raw std::getline loop over the same file. The parse step only takes
// the list: judging the arguments is the settings library's work, and the
// raw side has no counterpart for it.
#include <cstdio>
#include <deque>
#include <fstream>
#include <string>

#include <boost/system/error_code.hpp>

#include "load_settings.hpp"
#include "support.hpp"

namespace {

using qozel_bench::scratch_dir;

const scratch_dir& bench_root() {
    static const scratch_dir dir;
    return dir;
}

std::string instance_root(long lines) { return bench_root().file("i" + std::to_string(lines)); }

std::string config_file(long lines) { return instance_root(lines) + "/config/main_config"; }

// Entry lines of the usual shape (an option name, blanks, a value), with a
// comment and a blank line now and then.
void write_config(long lines) {
    std::string text;
    text.reserve(static_cast<std::size_t>(lines) * 40);
    char line[96];
    for (long i = 0; i < lines; ++i) {
        if (i % 50 == 0) {
            text += "# vak folders, group " + std::to_string(i / 50) + "\n";
        } else if (i % 50 == 25) {
            text += "\n";
        } else {
            std::snprintf(line, sizeof line, "--vak-root   /srv/zel/vak/folder-%07ld\n", i);
            text += line;
        }
    }
    qozel_bench::write_file(config_file(lines), text);
}

void lib_load(benchmark::State& state) {
    const long lines = static_cast<long>(state.range(0));
    write_config(lines);
    const tav::util::upath root(instance_root(lines));
    std::size_t arguments = 0;
    const tav::instance::parse_step take = [&arguments](const std::deque<std::u16string>& list) {
        arguments = list.size();
        return boost::system::error_code();
    };
    for (auto _ : state) {
        benchmark::DoNotOptimize(tav::instance::read_legacy_main_config(root, take));
    }
    state.counters["arguments"] = static_cast<double>(arguments);
}

void raw_getline(benchmark::State& state) {
    const long lines = static_cast<long>(state.range(0));
    write_config(lines);
    const std::string file = config_file(lines);
    for (auto _ : state) {
        std::ifstream in(file);
        std::string line;
        std::size_t count = 0;
        while (std::getline(in, line)) ++count;
        benchmark::DoNotOptimize(count);
    }
}

// The least any reader that yields the argument list can do: the raw loop,
// plus the list itself, each entry's key and value widened byte by byte
// into strings of their own (the lines here are ASCII; no trimming, no
// comments, no conversion rules). It shows how much of the library's time
// the list's own allocations take.
void floor_list(benchmark::State& state) {
    const long lines = static_cast<long>(state.range(0));
    write_config(lines);
    const std::string file = config_file(lines);
    for (auto _ : state) {
        std::ifstream in(file);
        std::string line;
        std::deque<std::u16string> list;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            const std::size_t blank = line.find(' ');
            const std::size_t value = line.find_first_not_of(' ', blank);
            list.emplace_back(line.begin(), line.begin() + static_cast<long>(blank));
            list.emplace_back(line.begin() + static_cast<long>(value), line.end());
        }
        benchmark::DoNotOptimize(list);
    }
}

BENCHMARK(lib_load)->Name("lib/legacy_10k")->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(raw_getline)->Name("raw/legacy_10k")->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_list)->Name("floor/legacy_10k")->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(lib_load)->Name("lib/legacy_100k")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(raw_getline)->Name("raw/legacy_100k")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_list)->Name("floor/legacy_100k")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(lib_load)->Name("lib/legacy_1m")->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(raw_getline)->Name("raw/legacy_1m")->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_list)->Name("floor/legacy_1m")->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return qozel_bench::run_benchmarks(argc, argv); }
