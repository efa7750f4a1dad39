// read_xml_main_config on configurations of 1,000, 10,000 and 100,000 "vak"
// children (xml_1k, xml_10k, xml_100k), next to parsing the same files with
// the XML library alone: one long-lived parser configured the same way.
#include <cstdio>
#include <string>

#include <tav/instance/main_config.hpp>

#include "raw_xml.hpp"
#include "support.hpp"

namespace {

using qozel_bench::scratch_dir;

// One instance folder per size, for the whole run.
const scratch_dir& bench_root() {
    static const scratch_dir dir;
    return dir;
}

std::string instance_root(int children) { return bench_root().file("i" + std::to_string(children)); }

std::string config_file(int children) { return instance_root(children) + "/config/main_config"; }

void write_config(int children) {
    std::string text = "<?xml version=\"1.0\"?>\n<server>\n <log><severity>info</severity></log>\n <vak>\n";
    char line[64];
    for (int i = 0; i < children; ++i) {
        std::snprintf(line, sizeof line, "  <vak folder=\"/srv/zel/vak/folder-%06d\"/>\n", i);
        text += line;
    }
    text += " </vak>\n</server>\n";
    qozel_bench::write_file(config_file(children), text);
}

void lib_read(benchmark::State& state) {
    const int children = static_cast<int>(state.range(0));
    write_config(children);
    const tav::util::upath root(instance_root(children));
    for (auto _ : state) {
        auto list = tav::instance::read_xml_main_config(root);
        benchmark::DoNotOptimize(list);
    }
}

void raw_parse(benchmark::State& state) {
    const int children = static_cast<int>(state.range(0));
    write_config(children);
    const qozel_bench::xml_library library;
    qozel_bench::raw_xml_parser parser;
    const qozel_bench::xml_file_name file(config_file(children));
    for (auto _ : state) benchmark::DoNotOptimize(parser.parse(file.get()));
}

BENCHMARK(lib_read)->Name("lib/xml_1k")->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(raw_parse)->Name("raw/xml_1k")->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(lib_read)->Name("lib/xml_10k")->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(raw_parse)->Name("raw/xml_10k")->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(lib_read)->Name("lib/xml_100k")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(raw_parse)->Name("raw/xml_100k")->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return qozel_bench::run_benchmarks(argc, argv); }
