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

// What the metrics show of one instance's diagnosis: the root as given,
// the state, the process ID of its live master (0 when none runs) and the
// time the diagnosis ended.
struct status_sample {
    std::string root;
    tav::instance::instance_state state = tav::instance::instance_state::unreadable;
    long master_pid = 0;
    std::chrono::system_clock::time_point taken;
};

// The sample of the diagnosis `d` of `root`, ended at `taken`.
status_sample sample_of(const std::string& root, const tav::instance::diagnosis& d,
                        std::chrono::system_clock::time_point taken);

// A sample's state, master PID and time as one line of text, for a sample
// taken in another process, and the sample of `root` back from that text
// (false when the text is not such a line).
std::string sample_text(const status_sample& s);
bool sample_from_text(const std::string& root, const std::string& text, status_sample& s);

// The samples in the Prometheus text exposition format (version 0.0.4):
// per family a HELP and a TYPE line, then one series per root.
//   qozel_instance_state{root,state}          1 for the root's state, 0 for the others
//   qozel_instance_master_pid{root}           the PID of its live master, 0 when none runs
//   qozel_instance_state_timestamp_seconds{root}  when the state was taken
// The root label is the absolute root (see metrics_label_value).
std::string metrics_text(const std::vector<status_sample>& samples);

// A label value for the text exposition format, quotes excluded: backslash,
// double quote and line feed escaped as \\, \" and \n. The format wants
// UTF-8, so each byte that is not part of valid UTF-8 is written as %XX
// (two upper-case hex digits) and '%' itself as %25; URL decoding of the
// value (Python: urllib.parse.unquote_to_bytes) gives the bytes back.
std::string metrics_label_value(const std::string& bytes);

// "the master (pid 1234)", "a worker (pid 1235)".
std::string process_label(const tav::instance::process_evidence& p);

// The live processes that are, or may be, the instance's (those --purge
// refuses for).
std::vector<const tav::instance::process_evidence*> live_processes(const tav::instance::diagnosis& d);

// Seconds for messages: "1.3 s", "30 s".
std::string seconds_text(std::chrono::steady_clock::duration d);

}  // namespace zel

#endif
