// The exit codes of the administration tools: one table for all of them.
// zel-status answers with the status codes of init scripts; every other
// tool uses the action codes, each number with one meaning. --help prints
// the table, --json reports the code with its outcome word and meaning.
//
// Thread rules: constants, and a function that only reads them.
#ifndef ZEL_TOOLS_EXIT_CODES_HPP
#define ZEL_TOOLS_EXIT_CODES_HPP

#include <string>

namespace zel {

// The codes of the action and query tools (all but zel-status).
namespace exit_code {
// Done, or already in effect (a running server for zel-start, a stopped
// one for zel-stop); for a query, the answer is printed.
constexpr int done = 0;
// Failed; the message says why and what to run.
constexpr int failed = 1;
// Usage error: an unknown option, a missing or bad argument.
constexpr int usage = 2;
// Not running: the command needs the instance's server and none answers.
constexpr int not_running = 3;
// The server answered the command with a status other than 0 (zel-ctl).
constexpr int server_status = 5;
// The server on the instance's HTTP address serves another instance
// (zel-which).
constexpr int other_instance = 6;
// The configuration check found elements or attributes that the reader
// ignores (zel-info --check).
constexpr int ignored_settings = 7;
}  // namespace exit_code

// The codes of zel-status (a service status query).
namespace status_code {
// The server runs and answers.
constexpr int running = 0;
// Not running, but files of its run are left behind (a crash).
constexpr int crashed = 1;
// Not running (stopped).
constexpr int stopped = 3;
// The state is unknown, or an error happened (usage errors included).
constexpr int unknown = 4;
}  // namespace status_code

// What one side of the table (zel-status, or the other tools) says of a
// code; all three are null where that side does not use it.
struct exit_code_side {
    const char* outcome;  // the word --json reports as "outcome"
    const char* meaning;  // the sentence --json reports as "exit_meaning"
    const char* help;     // the cell of the table in --help; a line feed continues it
};

// One row of the table: a code and what each side says of it.
struct exit_code_row {
    int code;
    exit_code_side status;  // zel-status's
    exit_code_side action;  // every other tool's
};

// The table, one row a code, in the order of the codes; the codes are the
// constants above, and --help and --json are made from these rows.
inline constexpr exit_code_row exit_code_table[] = {
    {exit_code::done,
     {"running", "the server runs and answers", "running"},
     {"done", "done, or already in effect", "done, or already in effect"}},
    {exit_code::failed,
     {"crashed", "not running, but files of its run are left behind", "not running, files left over"},
     {"failed", "failed; the message says why and what to run", "failed (the message says what to run)"}},
    {exit_code::usage, {nullptr, nullptr, nullptr}, {"usage", "usage error", "usage error"}},
    {exit_code::not_running,
     {"stopped", "not running", "stopped"},
     {"not-running", "not running: the command needs the server", "not running (the command needs the server)"}},
    {status_code::unknown,
     {"unknown", "state unknown, or an error (usage errors included)", "unknown, or an error (usage)"},
     {nullptr, nullptr, nullptr}},
    {exit_code::server_status,
     {nullptr, nullptr, nullptr},
     {"server-status", "the server answered with a status other than 0",
      "the server answered a status other than 0"}},
    {exit_code::other_instance,
     {nullptr, nullptr, nullptr},
     {"other-instance", "the server on the instance's HTTP address serves another instance",
      "the HTTP address serves another instance"}},
    {exit_code::ignored_settings,
     {nullptr, nullptr, nullptr},
     {"ignored-settings", "the main configuration holds elements or attributes that its reader ignores",
      "the configuration holds settings its reader\nignores"}},
};

// The row of `code`, or null for a code the table does not hold.
constexpr const exit_code_row* exit_code_row_of(int code) {
    for (const auto& row : exit_code_table) {
        if (row.code == code) return &row;
    }
    return nullptr;
}

// The status codes share their rows with the action codes of the same
// number: each must have its word there.
static_assert(exit_code_row_of(status_code::running)->status.outcome != nullptr, "a row for running");
static_assert(exit_code_row_of(status_code::crashed)->status.outcome != nullptr, "a row for crashed");
static_assert(exit_code_row_of(status_code::stopped)->status.outcome != nullptr, "a row for stopped");
static_assert(exit_code_row_of(status_code::unknown)->status.outcome != nullptr, "a row for unknown");

// The table as --help prints it, made from the rows: a heading, then a
// line a code with the cell of each side ("-" where a side does not use
// the code), a cell's continuation lines under its column.
std::string exit_code_help();

}  // namespace zel

#endif
