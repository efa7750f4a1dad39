// How the tools show a diagnosis: the state line with its remedy, the note
// on a configuration that cannot be loaded, the evidence (--explain), the
// JSON form (--json, field names documented in docs/tools.md), and the
// lines of the recovery steps.
//
// Thread rules: the tools are single-threaded; nothing here keeps state.
#ifndef ZEL_TOOLS_DIAGNOSIS_TEXT_HPP
#define ZEL_TOOLS_DIAGNOSIS_TEXT_HPP

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <tav/instance/diagnosis.hpp>

#include "json.hpp"

namespace zel {

// The state line and the remedy: on standard output for the states whose
// status code is 0, 1 or 3, on standard error for the others, or always on
// standard error when the state keeps the tool from its work (`as_error`).
void print_state(const tav::instance::diagnosis& d, bool as_error = false);

// The remedy of the diagnosis as this tool set's command to run.
std::string remedy_text(const tav::instance::diagnosis& d);

// When the configuration cannot be loaded: says so on standard error, with
// its error and the defaults that were assumed.
void print_config_note(const tav::instance::diagnosis& d);

// The evidence, one fact a line, on `out` (--explain: standard output;
// -v: standard error).
void print_evidence(const tav::instance::diagnosis& d, std::ostream& out);

// The whole diagnosis as one JSON object.
json::value diagnosis_json(const tav::instance::diagnosis& d);

// "the master (pid 1234)", "a worker (pid 1235)".
std::string process_label(const tav::instance::process_evidence& p);

// The live processes that are, or may be, the instance's (those --purge
// refuses for).
std::vector<const tav::instance::process_evidence*> live_processes(const tav::instance::diagnosis& d);

// Seconds for messages: "1.3 s", "30 s".
std::string seconds_text(std::chrono::steady_clock::duration d);

}  // namespace zel

#endif
