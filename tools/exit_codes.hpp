// The exit codes of the administration tools: one table for all of them.
// zel-status answers with the status codes of init scripts; every other
// tool uses the action codes, each number with one meaning. --help prints
// the table, --json reports the code with its outcome word and meaning.
//
// Thread rules: constants only.
#ifndef ZEL_TOOLS_EXIT_CODES_HPP
#define ZEL_TOOLS_EXIT_CODES_HPP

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

// One row of the table.
struct exit_code_row {
    int code;
    const char* status_outcome;  // zel-status's word, null where unused
    const char* status_meaning;
    const char* outcome;  // the other tools' word, null where unused
    const char* meaning;
};

inline constexpr exit_code_row exit_code_table[] = {
    {0, "running", "the server runs and answers", "done", "done, or already in effect"},
    {1, "crashed", "not running, but files of its run are left behind", "failed",
     "failed; the message says why and what to run"},
    {2, nullptr, nullptr, "usage", "usage error"},
    {3, "stopped", "not running", "not-running", "not running: the command needs the server"},
    {4, "unknown", "state unknown, or an error (usage errors included)", nullptr, nullptr},
    {5, nullptr, nullptr, "server-status", "the server answered with a status other than 0"},
    {6, nullptr, nullptr, "other-instance",
     "the server on the instance's HTTP address serves another instance"},
    {7, nullptr, nullptr, "ignored-settings",
     "the main configuration holds elements or attributes that its reader ignores"},
};

// The table as --help prints it.
inline constexpr const char* exit_code_help =
    "Exit codes (one table for every zel- tool; zel-status uses the status codes\n"
    "of init scripts):\n"
    "  code  zel-status                     the other tools\n"
    "  0     running                        done, or already in effect\n"
    "  1     not running, files left over   failed (the message says what to run)\n"
    "  2     -                              usage error\n"
    "  3     stopped                        not running (the command needs the server)\n"
    "  4     unknown, or an error (usage)   -\n"
    "  5     -                              the server answered a status other than 0\n"
    "  6     -                              the HTTP address serves another instance\n"
    "  7     -                              the configuration holds settings its reader\n"
    "                                       ignores\n";

}  // namespace zel

#endif
