// zel-status ROOT... [--explain | --json | --metrics [--output FILE]] [--timeout SECONDS]
// Tells the state of each instance and of its server, with the exit codes
// that init scripts expect of a status action; --explain shows the
// evidence, --json the whole diagnosis and --metrics the state in the
// Prometheus text format, on standard output or replacing FILE atomically.
// Several roots are answered in one run, each folder once however it is
// spelt, and the exit code is the worst of their states.
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <tav/instance/diagnosis.hpp>

#include "common.hpp"
#include "diagnosis_text.hpp"
#include "metrics.hpp"

namespace {

// How bad a status code is, for the code of several roots: an unknown
// state (4) is worse than a crash (1), a crash worse than a stopped
// instance (3), and that worse than a running one (0).
int badness(int code) {
    switch (code) {
    case zel::status_code::running: return 0;
    case zel::status_code::stopped: return 1;
    case zel::status_code::crashed: return 2;
    default: return 3;
    }
}

// The first line of a text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

int main(int argc, char** argv) {
    zel::tool t("zel-status", "ROOT... [--explain | --json | --metrics [--output FILE]] [--timeout SECONDS]",
                "Tells the state of the instance at ROOT: whether its server runs and answers,\n"
                "crashed, does not answer, or something else answers for it. Changes nothing.\n"
                "With several roots: one line (object, series) per root, each folder once\n"
                "however it is spelt, and the exit code of the worst state (unknown, then\n"
                "crashed, then stopped, then running).",
                "on standard error: the evidence for each root's state (as --explain shows it "
                "on standard output: records, lock holders, the ping's answer, the HTTP address, "
                "processes with their verdicts, files of the run), and a last line with the exit "
                "code and the time taken",
                zel::status_code::unknown);
    t.answer_with_status_codes();
    t.enable_json();
    double timeout = 5;
    bool explain = false, metrics = false;
    std::string output;
    std::vector<std::string> more_roots;
    t.options().add_options()("explain", zel::po::bool_switch(&explain),
                              "show the evidence for the state and the remedy")(
        "metrics", zel::po::bool_switch(&metrics),
        "print the state in the Prometheus text exposition format")(
        "output", zel::po::value<std::string>(&output)->value_name("FILE"),
        "with --metrics: replace FILE with the metrics atomically (a temporary file beside it, "
        "synced and renamed) instead of printing them")(
        "timeout", zel::po::value<double>(&timeout)->value_name("SECONDS")->default_value(5, ""),
        "seconds the query of each root may take; default 5");
    t.hidden().add_options()("more-roots", zel::po::value<std::vector<std::string>>(&more_roots));
    t.positional().add("more-roots", -1);
    if (auto done = t.parse(argc, argv)) return *done;
    if (!zel::valid_timeout(timeout)) return t.usage_error("--timeout wants a number of seconds, 0 or more");
    if (explain + metrics + t.json() > 1) return t.usage_error("--explain, --json and --metrics exclude each other");
    if (t.vars().count("output") && !metrics) return t.usage_error("--output goes with --metrics");
    if (t.vars().count("output") && output.empty()) return t.usage_error("--output wants a file name");
    // -q writes nothing, the evidence included: the exit code alone tells
    // the state.
    if (t.vars()["quiet"].as<bool>()) explain = false;

    std::vector<std::string> roots{t.root_text()};
    roots.insert(roots.end(), more_roots.begin(), more_roots.end());
    // A folder named twice ("A A/", "./A") is one root: one line, one
    // object, one set of series.
    roots = zel::distinct_roots(roots);
    const bool several = roots.size() > 1;
    // Root's query of roots of several owners: each root as its own owner.
    t.set_roots(roots);
    // The file is written with the identity the tool was started with (the
    // metrics folder is seldom the instances' owner's).
    if (!output.empty()) t.keep_own_identity();
    // A root worked on as its owner, in a child the owner may stop, gets the
    // query's time and no more.
    t.bound_children(std::chrono::microseconds(zel::seconds_to_duration(timeout).total_microseconds()));

    return t.run(zel::status_code::unknown, [&]() {
        int worst = zel::status_code::running;
        std::vector<zel::status_sample> samples;
        // One scan of the process table serves every root, taken only when
        // a root's verdict can depend on it. The evidence that --explain,
        // -v and --json show lists every process of the instance, those
        // only the scan finds included, so they take it in any case.
        tav::instance::lazy_scan scan;
        if (explain || t.verbose() || t.json()) scan.processes();
        for (std::size_t i = 0; i < roots.size(); ++i) {
            const std::string& root = roots[i];
            // The work on one root; its metrics sample is handed back as
            // text, since it may be taken in a process of its own.
            const auto query = [&](std::string& sample) {
                // Each root has the whole timeout: a server that does not
                // answer does not shorten the query of the next one.
                // The absolute root, so that every path in the evidence and
                // the JSON values is absolute, as the other tools show them.
                auto d = tav::instance::diagnose(tav::util::upath(t.resolved_root(root)),
                                                 zel::deadline_after(timeout), scan);
                const int code = tav::instance::status_exit_code(d.state);
                if (metrics) {
                    sample = zel::sample_text(zel::sample_of(root, d, std::chrono::system_clock::now()));
                    // The file tells the state only as a number; a state that
                    // fails the refresh is named here, so that the journal of
                    // the metrics service says which root and why.
                    if (code == zel::status_code::unknown)
                        zel::err_line(zel::terminal_text(root) + " (state " + tav::instance::state_name(d.state) +
                                      "): " + zel::terminal_text(first_line(d.summary)));
                    return code;
                }
                if (several && !t.json()) {
                    // One line per root on standard output; the remedy and
                    // the evidence come with --explain.
                    std::string line = root + ": " + zel::terminal_text(first_line(d.summary));
                    if (d.config_error) line += " (the configuration cannot be loaded)";
                    zel::out_line(line);
                    if (explain) {
                        if (!zel::remedy_text(d).empty()) zel::out_line(zel::terminal_lines(zel::remedy_text(d)));
                        zel::print_config_note(d);
                        zel::print_evidence(d, std::cout);
                        zel::out_line(zel::last_action_text(root));
                        if (i + 1 < roots.size()) zel::out_line("");
                    } else if (t.progress()) {
                        zel::print_evidence(d, std::cerr);
                    }
                    return code;
                }
                zel::print_config_note(d);
                zel::print_state(d);
                if (explain) {
                    zel::print_evidence(d, std::cout);
                    zel::out_line(zel::last_action_text(root));
                } else if (t.progress()) {
                    zel::print_evidence(d, std::cerr);
                }
                if (t.json()) t.write_envelope(root, code, zel::diagnosis_json(d));
                return code;
            };
            std::string sample;
            const int code = t.for_root(root, sample, query);
            if (badness(code) > badness(worst)) worst = code;
            // A root whose query failed (its code says so) has no sample.
            zel::status_sample s;
            if (metrics && zel::sample_from_text(root, sample, s)) samples.push_back(s);
            // A root whose query as its owner was ended for its time is
            // shown, in the unknown state.
            if (metrics && t.root_timed_out()) {
                s.root = root;
                s.state = tav::instance::instance_state::unknown;
                s.taken = std::chrono::system_clock::now();
                samples.push_back(s);
            }
        }
        if (metrics && !output.empty()) {
            zel::write_file_atomically(output, zel::metrics_text(samples));
        } else if (metrics) {
            std::string text = zel::metrics_text(samples);
            text.pop_back();  // out_line ends the last line
            zel::out_line(text);
        }
        return worst;
    });
}
