// The command line of a tool and its run: the common options, --help and
// --version, usage errors, the steps of -v, and run() around the body.
#include "tool.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <utility>

#include <tav/instance/version.hpp>

#include "audit_session.hpp"
#include "files.hpp"
#include "output.hpp"

namespace zel {

namespace {

// Whether `arg` asks for -q: --quiet, or a cluster of the common short
// options that holds q. Used to keep a usage error quiet when the parser
// fails before it has seen the switch.
bool asks_quiet(const std::string& arg) {
    if (arg == "--quiet") return true;
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return false;
    return arg.find_first_not_of("hvq", 1) == std::string::npos && arg.find('q') != std::string::npos;
}

// Whether ARG asks for the help: --help, or a group of short switches
// that holds h.
bool asks_help(const std::string& arg) {
    if (arg == "--help") return true;
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return false;
    return arg.find_first_not_of("hvq", 1) == std::string::npos && arg.find('h') != std::string::npos;
}

// The first argument that is no option nor an option's value: the root the
// command line names, for the JSON envelope of a usage error that stops the
// parser before it has read the root. Empty when there is none.
std::string given_root(int argc, char** argv, const po::options_description& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") return i + 1 < argc ? argv[i + 1] : "";
        if (arg.size() < 2 || arg[0] != '-') return arg;
        if (arg[1] != '-' || arg.find('=') != std::string::npos) continue;
        // A long option that takes a value takes the next argument too.
        const auto* option = options.find_nothrow(arg.substr(2), false);
        if (option && option->semantic()->min_tokens() > 0) ++i;
    }
    return "";
}

}  // namespace

tool::tool(std::string name, std::string usage, std::string summary, const std::string& verbose,
           int error_exit)
    : name_(std::move(name)),
      usage_(std::move(usage)),
      summary_(std::move(summary)),
      error_exit_(error_exit),
      options_("Options"),
      started_(std::chrono::steady_clock::now()) {
    // A server that goes away while a command is being written must not
    // end the tool; the write reports the error instead.
    ::signal(SIGPIPE, SIG_IGN);
    options_.add_options()("help,h", "show this help and exit")(
        "version", "show the version of the tool and the library and exit")(
        "verbose,v", po::bool_switch(&verbose_), verbose.c_str())(
        "quiet,q", po::bool_switch(&quiet_), "write nothing; only the exit code tells the outcome");
    hidden_.add_options()("root", po::value<std::string>(&root_), "instance root");
    positional_.add("root", 1);
}

void tool::answer_with_status_codes() {
    status_tool_ = true;
    error_exit_ = status_code::unknown;
}

const exit_code_side* tool::exit_side(int code) const {
    const exit_code_row* row = exit_code_row_of(code);
    return row ? (status_tool_ ? &row->status : &row->action) : nullptr;
}

void tool::enable_json() {
    json_offered_ = true;
    options_.add_options()("json", po::bool_switch(&json_),
                           "write one JSON object to standard output instead of text");
}

boost::optional<int> tool::parse(int argc, char** argv) {
    arguments_.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    // A usage error is reported in the form the command line asked for,
    // even when the parser cannot get as far as -q or --json.
    for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
        if (asks_quiet(argv[i])) set_output_quiet(true);
        if (json_offered_ && std::string(argv[i]) == "--json") set_output_json(json_ = true);
    }
    po::options_description all;
    all.add(options_).add(hidden_);
    // --help and --version answer whatever else the command line holds (an
    // unknown option, a missing root, a value out of range): the first of
    // them given is printed, before anything is parsed.
    for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
        if (asks_help(argv[i])) {
            std::cout << "Usage: " << name_ << " " << usage_ << "\n" << summary_ << "\n\n"
                      << options_ << "\n";
            if (!epilogue_.empty()) std::cout << epilogue_ << "\n";
            std::cout << exit_code_help();
            return checked_standard_output(name_, 0, output_failure_exit());
        }
        if (std::string(argv[i]) == "--version") {
            std::cout << name_ << " " << tav::instance::version() << " (libqozel_instance "
                      << libqozel_instance_version << ", built " << libqozel_instance_build_date
                      << ")\n";
            return checked_standard_output(name_, 0, output_failure_exit());
        }
    }
    try {
        po::store(po::command_line_parser(argc, argv).options(all).positional(positional_).run(),
                  vars_);
        po::notify(vars_);
    } catch (const po::error& e) {
        // The envelope names the root the command line gives, though the
        // parser stopped before it.
        if (root_.empty()) root_ = given_root(argc, argv, all);
        return usage_error(e.what());
    }
    set_output_quiet(quiet_);
    set_output_json(json_);
    if (quiet_ && (verbose_ || json_)) {
        return usage_error(std::string("-q excludes ") + (verbose_ ? "-v" : "--json"));
    }
    if (root_.empty()) return usage_error("the instance root is missing");
    return boost::none;
}

int tool::usage_error(const std::string& message) {
    // The message may quote the command line (an option's value, a root).
    err_line(terminal_lines(name_ + ": " + message) + "\nTry '" + name_ + " --help'.");
    if (json_) write_json(error_exit_);
    return error_exit_;
}

tav::util::upath tool::root() const {
    const opened_root* o = find_root(root_);
    return o ? o->folder->path() : tav::util::upath(root_);
}

std::string tool::absolute_root() const { return resolved_root(root_); }

std::string tool::resolved_root(const std::string& root_text) const {
    const opened_root* o = find_root(root_text);
    return o ? o->folder->path().native() : absolute_path(root_text);
}

tav::util::uostream* tool::progress() {
    if (!verbose_) return nullptr;
    if (!progress_) progress_ = std::make_unique<tav::util::utf8_fd_ostream>(2);
    return progress_.get();
}

double tool::elapsed_ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
}

void tool::step(const std::string& text) const {
    if (!verbose_) return;
    char time[32];
    std::snprintf(time, sizeof time, " [%.1f ms] ", elapsed_ms());
    std::cerr << name_ << time << text << std::endl;
}

int tool::run(int failure_exit, const std::function<int()>& body) {
    int code = failure_exit;
    bool threw = true;
    failure_exit_ = failure_exit;
    // Who started the tool, before it takes the owner's identity.
    audit_start_run(name_, arguments_, started_);
    try {
        decided_by_root_ = ::geteuid() == 0;
        acting_.uid = ::geteuid();
        acting_.gid = ::getegid();
        take_identities();
        code = body();
        threw = false;
    } catch (const std::exception& e) {
        // The libraries' texts quote what files and peers hold.
        err_line(terminal_lines(failure_message(e)));
    } catch (...) {
        err_line(name_ + ": unknown error");
    }
    const exit_code_side* side = exit_side(code);
    const char* outcome = side ? side->outcome : nullptr;
    char took[32];
    std::snprintf(took, sizeof took, "%.1f ms", elapsed_ms());
    step("finished in " + std::string(took) + ": exit " + std::to_string(code) +
         (outcome ? std::string(" (") + outcome + ")" : std::string()));
    audit_end_run(code, outcome);
    // A tool that wrote an object per root has reported; an error that
    // ended it early is one more object.
    if (json_ && (!envelope_written_ || threw)) write_json(code);
    return checked_standard_output(name_, code, failure_exit_);
}

}  // namespace zel
