// What every administration tool shares: the common options (--help,
// --version, -v/--verbose), the instance root argument, the progress stream
// on standard error, the error report, and small helpers.
//
// Thread rules: the tools are single-threaded; nothing here is shared.
#ifndef ZEL_TOOLS_COMMON_HPP
#define ZEL_TOOLS_COMMON_HPP

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/optional.hpp>
#include <boost/program_options.hpp>

#include <tav/instance/Controller.hpp>
#include <tav/util/uostream.hpp>

namespace zel {

namespace po = boost::program_options;

// The command line of one tool: its own options and positional arguments
// are added to options() and positional() before parse().
class tool {
public:
    // `name` is the program name; `usage` the synopsis after it; `summary`
    // one paragraph for --help; `error_exit` the code for usage errors.
    tool(std::string name, std::string usage, std::string summary, int error_exit = 2);

    po::options_description& options() { return options_; }
    po::options_description& hidden() { return hidden_; }
    po::positional_options_description& positional() { return positional_; }

    // Text appended to --help (exit codes and the like).
    void set_epilogue(std::string text) { epilogue_ = std::move(text); }

    // Parses the command line. Returns an exit code when the tool is done
    // already (--help, --version, a usage error); otherwise empty, and the
    // options are in vars().
    boost::optional<int> parse(int argc, char** argv);

    const po::variables_map& vars() const { return vars_; }

    // The instance root given on the command line.
    const std::string& root_text() const { return root_; }
    tav::util::upath root() const;

    // The progress stream: standard error with -v, otherwise null.
    tav::util::uostream* progress();

    // Reports a usage problem the parser could not see; returns the usage
    // error code.
    int usage_error(const std::string& message) const;

    const std::string& name() const { return name_; }
    int error_exit() const { return error_exit_; }

    // The Controller for the instance root. The root's version file is read
    // first, so that a folder that holds no instance is reported (with the
    // library's own text) before the Controller would create the lock and
    // UUID files in it.
    std::unique_ptr<tav::instance::Controller> open_instance(boost::asio::io_service& io);

    // Reads the root's version file; throws boost::system::system_error
    // with the library's text when the folder holds no instance.
    void check_instance() const;

    // Runs `body`; an exception that escapes it is written to standard
    // error as its what() text and turned into `failure_exit`.
    int run(int failure_exit, const std::function<int()>& body) const;

private:
    std::string name_;
    std::string usage_;
    std::string summary_;
    std::string epilogue_;
    int error_exit_;
    po::options_description options_;
    po::options_description hidden_;
    po::positional_options_description positional_;
    po::variables_map vars_;
    std::string root_;
    bool verbose_ = false;
    std::unique_ptr<tav::util::utf8_fd_ostream> progress_;
};

// Whether a --timeout value in seconds (fractions allowed) is usable: finite,
// 0 or more, and not absurdly large.
bool valid_timeout(double seconds);

// A valid --timeout value as a duration.
boost::posix_time::time_duration seconds_to_duration(double seconds);

// The one deadline of a tool's run: `seconds` (a valid --timeout) from now.
std::chrono::steady_clock::time_point deadline_after(double seconds);

// The time left until `deadline`, at most `cap` and never below zero, as a
// duration for the library's timed waits.
boost::posix_time::time_duration time_left(const std::chrono::steady_clock::time_point& deadline,
                                           std::chrono::steady_clock::duration cap);

// Writes a line to standard output or standard error.
void out_line(const std::string& text);
void err_line(const std::string& text);

// The message for a server that is not running but left its records
// behind (a crash): names the two commands that clean up.
extern const char* const left_behind_message;

// Whether the Controller holds either record of a previous run (after
// ping or read_pid_endpoint_files).
bool holds_records(const tav::instance::Controller& c);

}  // namespace zel

#endif
