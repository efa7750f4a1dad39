// The metrics writer: what zel-status --metrics shows of each instance's
// diagnosis, in the Prometheus text exposition format, and the one-line
// form in which a sample taken in another process is handed back.
//
// Thread rules: plain values and pure functions; the tools are
// single-threaded.
#ifndef ZEL_TOOLS_METRICS_HPP
#define ZEL_TOOLS_METRICS_HPP

#include <chrono>
#include <string>
#include <vector>

#include <tav/instance/diagnosis.hpp>

namespace zel {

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

}  // namespace zel

#endif
