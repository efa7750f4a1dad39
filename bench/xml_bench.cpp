// read_xml_main_config on configurations of 1,000, 10,000 and 100,000 "vak"
// children, next to parsing the same files with one long-lived XML parser
// configured the same way. Prints the ratio of the medians for each size and
// how the reader's time grows with the size.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>
#include <xercesc/util/XMLString.hpp>

#include <tav/instance/main_config.hpp>

namespace {

const int sizes[] = {1000, 10000, 100000};

std::string bench_root;  // holds one instance folder per size

std::string instance_root(int children) { return bench_root + "/i" + std::to_string(children); }

std::string config_file(int children) { return instance_root(children) + "/config/main_config"; }

void write_config(int children) {
    std::filesystem::create_directories(instance_root(children) + "/config");
    std::ofstream out(config_file(children), std::ios::binary | std::ios::trunc);
    out << "<?xml version=\"1.0\"?>\n<server>\n <log><severity>info</severity></log>\n <vak>\n";
    char line[64];
    for (int i = 0; i < children; ++i) {
        std::snprintf(line, sizeof line, "  <vak folder=\"/srv/zel/vak/folder-%06d\"/>\n", i);
        out << line;
    }
    out << " </vak>\n</server>\n";
}

void reader(benchmark::State& state) {
    const tav::util::upath root(instance_root(static_cast<int>(state.range(0))));
    std::size_t arguments = 0;
    for (auto _ : state) {
        auto list = tav::instance::read_xml_main_config(root);
        arguments = list.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["arguments"] = static_cast<double>(arguments);
}

class empty_resolver : public xercesc::XMLEntityResolver {
public:
    xercesc::InputSource* resolveEntity(xercesc::XMLResourceIdentifier*) override {
        static const XMLByte nothing[1] = {0};
        static const XMLCh id[] = {u'x', 0};
        return new xercesc::MemBufInputSource(nothing, 0, id, false);
    }
};

// The XML library alone: one parser, kept for the whole run, with the
// reader's settings; each iteration parses the file and drops the document.
void raw_parse(benchmark::State& state) {
    xercesc::HandlerBase handler;
    empty_resolver resolver;
    xercesc::SecurityManager security;
    security.setEntityExpansionLimit(10000);
    xercesc::XercesDOMParser parser;
    parser.setValidationScheme(xercesc::XercesDOMParser::Val_Always);
    parser.setDoNamespaces(true);
    parser.setDoSchema(true);
    parser.setLoadExternalDTD(true);
    parser.setErrorHandler(&handler);
    parser.setXMLEntityResolver(&resolver);
    parser.setDisableDefaultEntityResolution(true);
    parser.setLoadSchema(false);
    parser.setSecurityManager(&security);
    XMLCh* name = xercesc::XMLString::transcode(config_file(static_cast<int>(state.range(0))).c_str());
    for (auto _ : state) {
        parser.parse(xercesc::LocalFileInputSource(name));
        benchmark::DoNotOptimize(parser.getDocument());
        parser.resetDocumentPool();
    }
    xercesc::XMLString::release(&name);
}

BENCHMARK(reader)->Name("xml_reader")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(raw_parse)->Name("xml_raw_parse")->Arg(1000)->Arg(10000)->Arg(100000)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the console output and collects the median of each benchmark.
class median_collector : public benchmark::ConsoleReporter {
public:
    median_collector()
        : ConsoleReporter(::isatty(::fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qozel-xml-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    bench_root = tmpl;
    for (int n : sizes) write_config(n);

    // Repetitions give medians; a flag given on the command line wins.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=9";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    args.insert(args.begin() + 1, repetitions.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    // The raw parser needs the library initialised for the whole run.
    xercesc::XMLPlatformUtils::Initialize();
    median_collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    xercesc::XMLPlatformUtils::Terminate();

    std::error_code ec;
    std::filesystem::remove_all(bench_root, ec);

    std::printf("\n");
    std::vector<std::pair<int, double>> growth;
    for (int n : sizes) {
        const std::string arg = std::to_string(n);
        const auto lib = reporter.medians.find("xml_reader/" + arg);
        const auto raw = reporter.medians.find("xml_raw_parse/" + arg);
        if (lib == reporter.medians.end() || raw == reporter.medians.end()) continue;
        const std::string name = "xml_" + std::to_string(n / 1000) + "k";
        if (n == 100000) {
            std::printf("ratio %s = %.2f (target <= 1.4)\n", name.c_str(), lib->second / raw->second);
        } else {
            std::printf("ratio %s = %.2f\n", name.c_str(), lib->second / raw->second);
        }
        growth.emplace_back(n, lib->second);
    }
    for (std::size_t i = 1; i < growth.size(); ++i) {
        std::printf("growth xml_reader %dk -> %dk: %.1fx the time for %.0fx the children\n",
                    growth[i - 1].first / 1000, growth[i].first / 1000, growth[i].second / growth[i - 1].second,
                    static_cast<double>(growth[i].first) / growth[i - 1].first);
    }
    return 0;
}
