#include "common.hpp"

#include <signal.h>

#include <cmath>
#include <iostream>

#include <sstream>

#include <boost/system/system_error.hpp>

#include <tav/instance/instance_files.hpp>
#include <tav/instance/version.hpp>

namespace zel {

const char* const left_behind_message =
    "The server is not running, but files from its previous run are left behind.\n"
    "Run \"zel-stop --kill\" to terminate any processes it left and delete the files,\n"
    "or \"zel-stop --purge\" to delete the files only.";

tool::tool(std::string name, std::string usage, std::string summary, int error_exit)
    : name_(std::move(name)),
      usage_(std::move(usage)),
      summary_(std::move(summary)),
      error_exit_(error_exit),
      options_("Options") {
    // A server that goes away while a command is being written must not
    // end the tool; the write reports the error instead.
    ::signal(SIGPIPE, SIG_IGN);
    options_.add_options()("help,h", "show this help and exit")(
        "version", "show the version of the tool and the library and exit")(
        "verbose,v", po::bool_switch(&verbose_), "show the library's progress lines on standard error (zel-status and "
        "zel-stop: the evidence of the instance's state)");
    hidden_.add_options()("root", po::value<std::string>(&root_), "instance root");
    positional_.add("root", 1);
}

boost::optional<int> tool::parse(int argc, char** argv) {
    po::options_description all;
    all.add(options_).add(hidden_);
    try {
        po::store(po::command_line_parser(argc, argv).options(all).positional(positional_).run(),
                  vars_);
        if (vars_.count("help")) {
            std::cout << "Usage: " << name_ << " " << usage_ << "\n" << summary_ << "\n\n"
                      << options_;
            if (!epilogue_.empty()) std::cout << "\n" << epilogue_;
            std::cout.flush();
            return 0;
        }
        if (vars_.count("version")) {
            std::cout << name_ << " " << tav::instance::version() << " (libqozel_instance "
                      << libqozel_instance_version << ", built " << libqozel_instance_build_date
                      << ")" << std::endl;
            return 0;
        }
        po::notify(vars_);
    } catch (const po::error& e) {
        return usage_error(e.what());
    }
    if (root_.empty()) return usage_error("the instance root is missing");
    return boost::none;
}

int tool::usage_error(const std::string& message) const {
    std::cerr << name_ << ": " << message << "\nTry '" << name_ << " --help'." << std::endl;
    return error_exit_;
}

tav::util::upath tool::root() const { return tav::util::upath(root_); }

tav::util::uostream* tool::progress() {
    if (!verbose_) return nullptr;
    if (!progress_) progress_ = std::make_unique<tav::util::utf8_fd_ostream>(2);
    return progress_.get();
}

void tool::check_instance() const {
    tav::util::VersionNumber version;
    std::ostringstream why;
    if (const auto ec = tav::instance::read_instance_version(root(), version, why)) {
        throw boost::system::system_error(ec, why.str());
    }
}

std::unique_ptr<tav::instance::Controller> tool::open_instance(boost::asio::io_service& io) {
    check_instance();
    return std::make_unique<tav::instance::Controller>(io, root(), progress());
}

int tool::run(int failure_exit, const std::function<int()>& body) const {
    try {
        return body();
    } catch (const std::exception& e) {
        err_line(e.what());
    } catch (...) {
        err_line(name_ + ": unknown error");
    }
    return failure_exit;
}

bool valid_timeout(double seconds) { return std::isfinite(seconds) && seconds >= 0 && seconds <= 1e9; }

boost::posix_time::time_duration seconds_to_duration(double seconds) {
    return boost::posix_time::microseconds(static_cast<long long>(std::llround(seconds * 1e6)));
}

std::chrono::steady_clock::time_point deadline_after(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::microseconds(static_cast<long long>(std::llround(seconds * 1e6)));
}

boost::posix_time::time_duration time_left(const std::chrono::steady_clock::time_point& deadline,
                                           std::chrono::steady_clock::duration cap) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left > cap) left = cap;
    if (left < std::chrono::steady_clock::duration::zero()) left = std::chrono::steady_clock::duration::zero();
    return boost::posix_time::microseconds(std::chrono::duration_cast<std::chrono::microseconds>(left).count());
}

void out_line(const std::string& text) { std::cout << text << std::endl; }
void err_line(const std::string& text) { std::cerr << text << std::endl; }

bool holds_records(const tav::instance::Controller& c) {
    return c.control_endpoint || c.master_pid;
}

}  // namespace zel
