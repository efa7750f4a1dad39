// The command line of one administration tool and its run: the common
// options (--help, --version, -v/--verbose, -q/--quiet and, where a tool
// offers it, --json), the instance root argument, the steps that -v shows
// with their times, the exit-code table in --help, and run(), which reports
// an error, writes the one JSON object of --json and ends the audit record.
// Its members that open the instance (instance_access.cpp), act as a root's
// owner (owner_children.cpp), write the JSON object (output.cpp) and begin
// the audit record (audit_session.cpp) are defined with those concepts.
//
// Thread rules: the tools are single-threaded; a tool object is used from
// its main thread only.
#ifndef ZEL_TOOLS_TOOL_HPP
#define ZEL_TOOLS_TOOL_HPP

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/optional.hpp>
#include <boost/program_options.hpp>

#include <tav/instance/Controller.hpp>
#include <tav/instance/audit.hpp>
#include <tav/instance/diagnosis.hpp>
#include <tav/instance/instance_root.hpp>
#include <tav/instance/owner.hpp>
#include <tav/util/uostream.hpp>

#include "exit_codes.hpp"
#include "json.hpp"

namespace zel {

namespace po = boost::program_options;

// What a tool does to the instance it opens.
enum class use {
    read,    // reads it only: takes the shared lock, works where its user may only read
    change,  // changes it: needs write access to the instance folder
};

class tool;

// Deletes a Controller made by tool::open_instance, first noting its
// control endpoint for the tool's error report.
struct instance_deleter {
    tool* owner;
    void operator()(tav::instance::Controller* c) const;
};

using instance_ptr = std::unique_ptr<tav::instance::Controller, instance_deleter>;

// The command line of one tool: its own options and positional arguments
// are added to options() and positional() before parse().
class tool {
public:
    // `name` is the program name; `usage` the synopsis after it; `summary`
    // one paragraph for --help; `verbose` what -v adds for this tool, as
    // --help describes the option; `error_exit` the code for usage errors.
    tool(std::string name, std::string usage, std::string summary, const std::string& verbose,
         int error_exit = exit_code::usage);

    po::options_description& options() { return options_; }
    po::options_description& hidden() { return hidden_; }
    po::positional_options_description& positional() { return positional_; }

    // Text written in --help after the options and before the exit codes.
    void set_epilogue(std::string text) { epilogue_ = std::move(text); }

    // Answers with the status codes of init scripts (zel-status) instead of
    // the action codes: usage errors and failures end with
    // status_code::unknown, and --json and -v name each code by zel-status's
    // side of the table. Call before parse().
    void answer_with_status_codes();

    // Offers --json: standard output then holds one JSON object (see
    // run()) instead of the text lines. Call before parse().
    void enable_json();

    // Parses the command line. Returns an exit code when the tool is done
    // already (--help, --version, a usage error); otherwise empty, and the
    // options are in vars().
    boost::optional<int> parse(int argc, char** argv);

    const po::variables_map& vars() const { return vars_; }

    // The instance root given on the command line, and the path the tool
    // works through: once run() has opened the root, the folder's path as
    // the kernel resolved it (tav::instance::instance_root::path); before,
    // or for a root that could not be opened, the given text made absolute
    // (the current folder prefixed, "." and empty parts removed).
    const std::string& root_text() const { return root_; }
    tav::util::upath root() const;
    std::string absolute_root() const;

    // The path to work through for `root_text`, one of the roots of the
    // run, as absolute_root() tells it for the first.
    std::string resolved_root(const std::string& root_text) const;

    // The identity this run acts with on its root, once run() has taken
    // it: changed when root acts for the root's owner.
    const tav::instance::owner_identity& acting() const { return acting_; }
    // Whether the run was started by root, which decided whom to act as.
    bool decided_by_root() const { return decided_by_root_; }

    // Bounds the wait for the child that works on a root as its owner (see
    // for_root) to `limit` plus a short grace; a child that has not ended
    // by then is killed and its root reported unknown. Call before run().
    void bound_children(std::chrono::steady_clock::duration limit) { child_limit_ = limit; }
    // Whether the last for_root() ended its child for missing that bound.
    bool root_timed_out() const { return child_late_; }

    // The progress stream: standard error with -v, otherwise null.
    tav::util::uostream* progress();

    // Whether -v, --json were given.
    bool verbose() const { return verbose_; }
    bool json() const { return json_; }

    // With -v, writes "NAME [T ms] TEXT" to standard error, T being the
    // time since the tool started.
    void step(const std::string& text) const;

    // The milliseconds since the tool started.
    double elapsed_ms() const;

    // Reports a usage problem the parser could not see; returns the usage
    // error code.
    int usage_error(const std::string& message);

    const std::string& name() const { return name_; }
    int error_exit() const { return error_exit_; }

    // The Controller for the instance root. The root's version file is read
    // first, so that a folder that holds no instance is reported ("ROOT is
    // not an instance folder", with the library's own text under -v) before
    // the Controller would create the lock and UUID files in it. With
    // use::read the instance mutex is opened for reading
    // (tav::instance::lock_access::reading).
    instance_ptr open_instance(boost::asio::io_service& io, use purpose = use::change);

    // The shared lock, or the exclusive one for `operation`, then the
    // server's records read into the Controller (shown with -v, and named
    // in the report of a failed reply).
    std::shared_ptr<tav::instance::instance_mutex::shared_lock> lock_shared(
        tav::instance::Controller& c);
    // The exclusive lock, waited for fairly (see take_exclusive) until
    // `deadline`.
    std::shared_ptr<tav::instance::exclusive_lock> lock_exclusive(
        tav::instance::Controller& c, const std::string& operation,
        const std::chrono::steady_clock::time_point& deadline);

    // Takes the exclusive lock for `operation` through `acquire` (one
    // request waiting at most the duration it is given). Readers do not keep
    // it out: while only shared holders are in the way it waits until
    // `deadline`, its intent announced so that no new reader comes in;
    // against another exclusive holder it waits at most the library's
    // default wait. A refusal names every holder ("Held by: ...").
    std::shared_ptr<tav::instance::exclusive_lock> take_exclusive(
        const std::function<std::shared_ptr<tav::instance::exclusive_lock>(const boost::posix_time::time_duration&)>&
            acquire,
        const std::string& operation, const std::chrono::steady_clock::time_point& deadline);

    // Controller::ping_within, waiting at most `timeout` for the answer, with its
    // steps and time shown under -v.
    boost::tuple<bool, boost::optional<std::string>> ping(tav::instance::Controller& c,
                                                          const boost::posix_time::time_duration& timeout =
                                                              tav::instance::Controller::default_timeout);

    // The members of "values" in the JSON object (an object).
    json::value& values() { return values_; }

    // With --json, writes the JSON object (see run()) for one of several
    // roots now: `root_text` as given, `code` its exit code, `values` its
    // values, and as its "message" what was written to standard error since
    // the last object. run() then writes no object of its own unless the
    // body ends with an exception.
    void write_envelope(const std::string& root_text, int code, const json::value& values);

    // Reads the root's version file: a folder without it is reported as
    // "ROOT is not an instance folder (it has no .zel_version)" (the
    // library's own text under -v), other faults of the file as the library
    // tells them. open_instance() does this first.
    void check_instance() const;

    // The message for a failure: failure_text(), except that a reply that
    // ended before the server answered names the control endpoint, its
    // record and the command to run.
    std::string failure_message(const std::exception& e) const;

    // Runs `body`; an exception that escapes it is written to standard
    // error (see failure_text; a failed reply from the control socket
    // with its endpoint and the command to run) and turned into
    // `failure_exit`. With --json, then writes the JSON object:
    //   {"tool", "root", "outcome", "exit_code", "exit_meaning", "message",
    //    "values"}
    // With -v, a last step line gives the exit code and the time taken.
    //
    // Before `body`, and so before anything of the instance is read or
    // written, the tool takes the identity of the instance root's owner when
    // it runs as root and the root belongs to another user
    // (tav::instance::act_as_owner), said with -v as "acting as user NAME
    // (uid U, gid G), the owner of ROOT". A failure to take it ends the run
    // as a failure of `body` would. With several roots (set_roots) that is
    // done once when all of them ask for the same identity; otherwise each
    // root gets it through for_root().
    int run(int failure_exit, const std::function<int()>& body);

    // The roots of a run that acts on several (zel-status), the first being
    // root_text(). Call before run().
    void set_roots(std::vector<std::string> roots) { roots_ = std::move(roots); }

    // Keeps this process's own identity for the whole run: a root that asks
    // for another is worked on in a child as its owner (see for_root), so
    // that what the tool writes after the roots (zel-status --output) is
    // written with the identity it was started with. Call before run().
    void keep_own_identity() { keep_identity_ = true; }

    // Runs `work` for `root`, one of the roots given to set_roots(), with
    // the identity that root asks for. When this process has it already,
    // `work` runs here. Otherwise it runs in a forked child that takes the
    // root owner's identity, writes the root's output itself (an exception
    // that escapes `work` is reported there, with its JSON object under
    // --json) and ends with `work`'s code as its exit status; this process
    // waits for it, so the output of the roots keeps their order. The text
    // that `work` leaves in its argument is returned in `handed_back`, from
    // the child too. Returns `work`'s code, or the failure exit when the
    // root's identity cannot be told or the child did not exit normally.
    int for_root(const std::string& root, std::string& handed_back,
                 const std::function<int(std::string& handed_back)>& work);

    // Names the action this run takes on the instance for its audit record
    // ("kill", "purge", ...); without it a run that takes the exclusive lock
    // is recorded under the lock's operation word in lower case.
    void audit_as(std::string action);

    // Writes the "begun" line of this run to the instance's audit record
    // (once; take_exclusive does it when the lock is had), under `action`
    // when one is given. From then on run() ends the record of the run
    // with its "end" line.
    void audit_begin(const std::string& action = std::string());

private:
    friend struct instance_deleter;
    void note_endpoint(const tav::instance::Controller& c);
    void records_read(tav::instance::Controller& c);
    void write_json(int code);
    // What the tool's side of the table says of `code` (its members null
    // where the side does not use the code); null for a code the table
    // does not hold.
    const exit_code_side* exit_side(int code) const;
    // The failure code before run() has set one: the tool's own.
    int output_failure_exit() const { return status_tool_ ? status_code::unknown : exit_code::failed; }
    // A root of the run, opened once, with the identity decided for it
    // from its descriptor (or why none could be).
    struct opened_root {
        std::shared_ptr<tav::instance::instance_root> folder;
        boost::optional<tav::instance::owner_identity> identity;
        std::string error;
    };
    // Opens `root_text` and decides its identity; nullptr when the folder
    // cannot be opened (the tool then reports the root in its own words).
    opened_root* open_root(const std::string& root_text);
    const opened_root* find_root(const std::string& root_text) const;
    void take_identity(const std::string& root_text);
    void take_identities();
    // The refusal to work on `root_text` with the identity this process has
    // now, when root decided on it (instance_root::path_refusal).
    std::string path_refusal(const std::string& root_text) const;
    int in_child_as_owner(const std::string& root, const opened_root& opened, std::string& handed_back,
                          const std::function<int(std::string&)>& work);

    std::string name_;
    std::string usage_;
    std::string summary_;
    std::string epilogue_;
    int error_exit_;
    bool status_tool_ = false;
    bool json_offered_ = false;
    po::options_description options_;
    po::options_description hidden_;
    po::positional_options_description positional_;
    po::variables_map vars_;
    std::string root_;
    bool verbose_ = false;
    bool quiet_ = false;
    bool json_ = false;
    std::unique_ptr<tav::util::utf8_fd_ostream> progress_;
    std::chrono::steady_clock::time_point started_;
    json::value values_ = json::value::object();
    std::string control_endpoint_;  // as recorded, once the records are read
    std::string control_endpoint_file_;
    bool envelope_written_ = false;
    std::vector<std::string> roots_;
    bool identity_per_root_ = false;  // the roots ask for different identities
    bool keep_identity_ = false;
    std::vector<std::string> arguments_;  // the command line after the program name
    int failure_exit_ = exit_code::failed;
    std::map<std::string, opened_root> opened_;  // by the root's text as given
    bool decided_by_root_ = false;               // the run was started with effective UID 0
    tav::instance::owner_identity acting_;
    boost::optional<std::chrono::steady_clock::duration> child_limit_;
    bool child_late_ = false;
};

}  // namespace zel

#endif
