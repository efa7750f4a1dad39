// zel-status ROOT [--explain | --json] [--timeout SECONDS]
// Tells the state of the instance and of its server, with the exit codes
// that init scripts expect of a status action; --explain shows the evidence
// and --json the whole diagnosis.
#include <iostream>

#include <tav/instance/diagnosis.hpp>

#include "common.hpp"
#include "diagnosis_text.hpp"

int main(int argc, char** argv) {
    const int unknown = tav::instance::status_exit_code(tav::instance::instance_state::unreadable);
    zel::tool t("zel-status", "ROOT [--explain | --json] [--timeout SECONDS]",
                "Tells the state of the instance at ROOT: whether its server runs and answers,\n"
                "crashed, does not answer, or something else answers for it. Changes nothing.",
                unknown);
    double timeout = 5;
    bool explain = false, json = false;
    t.options().add_options()("explain", zel::po::bool_switch(&explain),
                              "show the evidence for the state and the remedy")(
        "json", zel::po::bool_switch(&json), "print the whole diagnosis as one JSON object")(
        "timeout", zel::po::value<double>(&timeout)->default_value(5), "seconds the whole query may take");
    if (auto done = t.parse(argc, argv)) return *done;
    if (!zel::valid_timeout(timeout)) return t.usage_error("--timeout wants a number of seconds, 0 or more");
    if (explain && json) return t.usage_error("--explain and --json exclude each other");

    return t.run(unknown, [&]() {
        const auto d = tav::instance::diagnose(t.root(), zel::deadline_after(timeout));
        if (json) {
            zel::out_line(zel::diagnosis_json(d).dump());
        } else {
            zel::print_config_note(d);
            zel::print_state(d);
            if (explain) {
                zel::print_evidence(d, std::cout);
            } else if (t.progress()) {
                zel::print_evidence(d, std::cerr);
            }
        }
        return tav::instance::status_exit_code(d.state);
    });
}
