// zel_master_app: a stand-in for the server's master process, so that the
// administration tools can run the whole life of an instance on one machine.
//
//   zel_master_app ROOT [--fault NAME] [--workers N]
//
// It loads the instance's settings and places its run through the client
// library's installed interface, starts its
// worker and log rotation processes, listens on its control socket, its
// HTTP address and its local sockets, writes the records a running server
// leaves, and serves until told to stop. See docs/stand-in.md.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/optional.hpp>
#include <boost/program_options.hpp>

#include <tav/config/records.hpp>
#include <tav/config/server_settings.hpp>
#include <tav/i18n/convert.hpp>
#include <tav/instance/run_layout.hpp>
#include <tav/instance/settings.hpp>
#include <tav/instance/version.hpp>
#include <tav/util/filesystem.hpp>
#include <tav/util/process.hpp>
#include <tav/util/sysdep.hpp>
#include <tav/util/unique_fd.hpp>

#include "children.hpp"
#include "protocol.hpp"
#include "server.hpp"

namespace {

namespace po = boost::program_options;
namespace fs = std::filesystem;
using tav::i18n::ascii_to_ustring;
using tav::i18n::ustring_to_utf8;
using tav::i18n::utf8_to_ustring;
using tav::util::upath;

// Whether `name` is one this server gives its PID files: "logger.pid" or
// "worker_N.pid".
bool own_pid_file_name(const std::string& name) {
    if (name == tav::instance::logger_pid_file_name) return true;
    const std::string head = "worker_", tail = ".pid";
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string number = name.substr(head.size(), name.size() - head.size() - tail.size());
    return number.find_first_not_of("0123456789") == std::string::npos;
}

// Removes the PID files an earlier run of this server left in the PID
// folder, so that only this run's processes are named there. Only what such
// a run wrote goes: a regular file (never a link) under one of this
// server's own names that belongs to this server's user. Anything else is
// left, and this run's files replace those of the same names anyway.
void remove_old_pid_files(const std::string& pid_dir) {
    const tav::util::unique_fd dir(::open(pid_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw std::system_error(errno, std::generic_category(), "cannot open the PID folder " + pid_dir);
    std::vector<std::string> old;
    tav::util::filesystem::for_each_entry(upath(pid_dir), [&](const char* name) {
        struct stat st;
        if (own_pid_file_name(name) && ::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
            old.emplace_back(name);
        }
        return true;
    });
    for (const auto& name : old) {
        if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot remove the old PID file " + pid_dir + "/" + name);
        }
    }
}

// Refuses to serve an instance whose recorded master still runs.
bool other_master_running(const tav::config::ServerSettings& settings) {
    try {
        const long pid = tav::config::read_master_pid(settings);
        if (pid == static_cast<long>(::getpid())) return false;
        const auto name = tav::util::process::name(pid);
        if (name && *name == ascii_to_ustring(tav::instance::master_process_name)) {
            standin::log_line("the instance is already served by process " + std::to_string(pid));
            return true;
        }
    } catch (const std::exception&) {
        // no record, or nothing that names a running master
    }
    return false;
}

int serve(const std::string& root, standin::fault fault, unsigned workers) {
    using tav::config::ServerSettings;
    ServerSettings settings;
    settings.set_root(upath(root));
    std::ostringstream why;
    if (const auto ec = tav::instance::load_settings(upath(root), settings, why)) {
        standin::log_line("cannot load the settings: " + why.str() + " (" + ec.message() + ")");
        return 1;
    }
    settings.set_root(upath(root));
    std::vector<std::u16string> problems;
    std::set<std::u16string> options;
    if (tav::config::validate_settings(settings, problems, options)) {
        std::ostringstream report;
        tav::config::report_problems(problems, options, report);
        standin::log_line("invalid settings:\n" + report.str());
        return 1;
    }
    if (other_master_running(settings)) return 1;

    if (::chdir(root.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "chdir " + root);
    }
    const tav::instance::run_places places = tav::instance::run_places_of(upath(root), settings);
    const std::string pid_dir = fs::path(places.pid_folder.native()).lexically_normal().string();
    const std::string socket_dir = places.socket_folder.utf8();
    // The socket folder relative to the root (the working folder), which
    // keeps each socket's address within the length a local socket allows.
    const std::string socket_name = places.socket_folder_default
                                        ? std::string(tav::instance::default_socket_folder)
                                        : ustring_to_utf8(*settings.socket_root());
    tav::util::filesystem::create_folders(upath(pid_dir));
    tav::util::filesystem::create_folders(upath(socket_dir));
    remove_old_pid_files(pid_dir);

    tav::config::write_file_replacing(upath(root) / u".zel_last_started", tav::util::sysdep::host_signature());

    // Children first, before any socket or event machinery exists that
    // they would inherit. The workers of a crashing server outlive it.
    const bool die_with_master = fault != standin::fault::crash;
    standin::children kids;
    std::vector<tav::util::filesystem::scoped_file> pid_files;
    standin::server_facts facts;
    facts.pid = static_cast<unsigned int>(::getpid());
    facts.root = root;
    auto record_child = [&](pid_t pid, const std::string& file) {
        kids.add(pid);
        const upath path = upath(pid_dir) / utf8_to_ustring(file);
        tav::config::write_file_replacing(path, std::to_string(pid) + "\n");
        // Removed at the exit while it is still the file written here.
        pid_files.emplace_back(path);
    };
    try {
        facts.logger = standin::spawn_idle_child(tav::instance::logger_process_name, die_with_master);
        record_child(static_cast<pid_t>(facts.logger), tav::instance::logger_pid_file_name);
        for (unsigned i = 0; i < workers; ++i) {
            const pid_t pid = standin::spawn_idle_child(tav::instance::worker_process_name, die_with_master);
            facts.workers.push_back(pid);
            record_child(pid, tav::instance::worker_pid_file_name(i));
        }
    } catch (...) {
        kids.end_all(std::chrono::seconds(2));
        throw;
    }

    boost::asio::io_context io;
    standin::protocol proto(facts, fault);
    standin::server srv(io, proto);
    srv.set_instance_root(root);
    std::vector<tav::util::filesystem::scoped_file> socket_files;
    boost::optional<tav::config::scoped_master_pid_file> pid_record;
    boost::optional<tav::config::scoped_control_endpoint_file> endpoint_record;
    try {
        const auto control = srv.listen_control();
        proto.facts().control_endpoint = control.address().to_string() + ":" +
                                         std::to_string(control.port());
        if (settings.http() && settings.http()->port() != 0) {
            const std::string host =
                settings.http()->host() ? ustring_to_utf8(*settings.http()->host()) : std::string();
            const auto http = srv.listen_http(host, settings.http()->port());
            proto.facts().http_endpoint = host + ":" + std::to_string(http.port());
        }
        // Bound by a path relative to the root (the working folder), which
        // keeps it within the length a local socket address allows.
        const std::string prefix = tav::instance::socket_file_prefix(static_cast<long>(::getpid()));
        for (unsigned i = 0; i < std::max(workers, 1u); ++i) {
            const std::string file = prefix + std::to_string(i);
            srv.listen_local(socket_name + "/" + file);
            socket_files.emplace_back(upath(socket_dir) / utf8_to_ustring(file));
        }
        // The PID record first: a reader that sees the endpoint record
        // always finds the PID record beside it.
        pid_record.emplace(settings, static_cast<unsigned int>(::getpid()));
        endpoint_record.emplace(settings, control);
        standin::log_line("serving " + root + " on control endpoint " +
                          proto.facts().control_endpoint +
                          (proto.facts().http_endpoint.empty()
                               ? std::string(", no HTTP address")
                               : ", HTTP " + proto.facts().http_endpoint) +
                          ", " + std::to_string(workers) + " workers" +
                          (fault == standin::fault::none ? std::string() : ", fault switch on"));
    } catch (...) {
        srv.close_all();
        kids.end_all(std::chrono::seconds(2));
        throw;
    }

    boost::asio::signal_set stop_signals(io, SIGTERM, SIGINT, SIGHUP);
    stop_signals.async_wait([&](const boost::system::error_code& ec, int sig) {
        if (!ec) {
            standin::log_line("signal " + std::to_string(sig) + " received");
            srv.request_stop();
        }
    });
    boost::asio::signal_set child_signal(io, SIGCHLD);
    std::function<void()> watch_children = [&]() {
        child_signal.async_wait([&](const boost::system::error_code& ec, int) {
            if (ec) return;
            if (const int n = kids.reap()) {
                standin::log_line(std::to_string(n) + " child process(es) exited unexpectedly");
            }
            watch_children();
        });
    };
    watch_children();

    srv.start();
    io.run();

    standin::log_line("stopping");
    srv.close_all();
    socket_files.clear();
    stop_signals.cancel();
    child_signal.cancel();
    kids.end_all(std::chrono::seconds(2));
    pid_files.clear();
    endpoint_record.reset();
    pid_record.reset();
    standin::log_line("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);

    std::string root_arg;
    std::string fault_name = "none";
    unsigned workers = 2;
    po::options_description visible("Options");
    visible.add_options()("help,h", "show this help and exit")(
        "version", "show the version and exit")(
        "workers", po::value<unsigned>(&workers)->value_name("N")->default_value(2, ""),
        "number of worker processes (0 to 16); default 2");
    // --fault NAME (none, never-answer, wrong-pid, bad-word, close, crash)
    // is for tests only, so --help and the manual page leave it out.
    po::options_description all;
    all.add(visible).add_options()("root", po::value<std::string>(&root_arg))(
        "fault", po::value<std::string>(&fault_name)->default_value("none"));
    po::positional_options_description positional;
    positional.add("root", 1);

    po::variables_map vm;
    try {
        po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), vm);
        po::notify(vm);
    } catch (const po::error& e) {
        std::cerr << "zel_master_app: " << e.what() << "\nTry 'zel_master_app --help'.\n";
        return 2;
    }
    if (vm.count("help")) {
        std::cout << "Usage: zel_master_app ROOT [--workers N]\n"
                     "Stand-in server master: serves the instance at ROOT until it is told to stop\n"
                     "(the stop command on its control socket, SIGTERM, SIGINT or SIGHUP), with N\n"
                     "worker processes and a log rotation process. Its log lines go to standard\n"
                     "output, which zel-start, when it runs it, appends to the instance's log file.\n\n"
                  << visible;
        return 0;
    }
    if (vm.count("version")) {
        std::cout << "zel_master_app (stand-in server) " << tav::instance::version() << " (library "
                  << libqozel_instance_version << ", built " << libqozel_instance_build_date
                  << ")\n";
        return 0;
    }
    standin::fault fault = standin::fault::none;
    if (root_arg.empty() || !standin::parse_fault(fault_name, fault) || workers > 16) {
        std::cerr << "zel_master_app: "
                  << (root_arg.empty() ? std::string("the instance root is missing")
                      : workers > 16   ? std::string("--workers must be 0 to 16")
                                       : "unknown fault \"" + fault_name + "\"; known: " +
                                           standin::fault_names())
                  << "\nTry 'zel_master_app --help'.\n";
        return 2;
    }

    try {
        std::string root = fs::absolute(root_arg).lexically_normal().string();
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        return serve(root, fault, workers);
    } catch (const std::exception& e) {
        standin::log_line(std::string("fatal: ") + e.what());
        return 1;
    }
}
