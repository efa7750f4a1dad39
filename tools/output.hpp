// The tools' output: lines on standard output and standard error as -q and
// --json want them, the check that standard output took every write, text
// from files and peers made safe for a terminal, and the message for a
// failure. The JSON object of --json is written by tool::write_envelope.
//
// Thread rules: the tools are single-threaded; the output state is the
// process's and is used from its main thread only.
#ifndef ZEL_TOOLS_OUTPUT_HPP
#define ZEL_TOOLS_OUTPUT_HPP

#include <exception>
#include <string>

namespace zel {

// The message for a failure: a main configuration fault as
// "FILE:LINE:COLUMN: TEXT" (or "FILE: TEXT"), FILE absolute, an error that
// carries a file name as "FILE: TEXT", anything else as its what() text.
std::string failure_text(const std::exception& e);

// Flushes standard output and tells whether every write to it has
// succeeded. When one has failed (a full disk, a closed pipe), writes
// "TOOL: cannot write to standard output: REASON" to standard error and
// returns `failure`; otherwise returns `code`.
int checked_standard_output(const std::string& tool_name, int code, int failure);

// Text from a peer (an HTTP reply, a control socket reply) or from a file
// (a log, the configuration, a record, the process table) as it may be
// written to a terminal: control characters, bytes that are not UTF-8 and
// the characters that reorder text as visible escapes (\x1b, \r, \u202e;
// tav::i18n::utf8_for_terminal). For text output only: JSON values keep
// the text as it is.
std::string terminal_text(const std::string& untrusted);

// terminal_text for each line of a message whose line feeds are its own
// (an error report made of sentences that quote such text): the lines are
// rendered one by one and the line feeds between them kept.
std::string terminal_lines(const std::string& text);

// Writes a line to standard output or standard error. Nothing is written
// with -q; with --json standard output is left to the JSON object, and the
// lines for standard error are also kept as its "message".
void out_line(const std::string& text);

void err_line(const std::string& text);

// How out_line and err_line write from now on: nothing at all while
// `quiet`; with `json`, standard output is left to the JSON object. The
// tool sets both as it reads its command line.
void set_output_quiet(bool quiet);
void set_output_json(bool json);

}  // namespace zel

#endif
