#include "start_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/tuple/tuple.hpp>

#include <tav/instance/exceptions.hpp>
#include <tav/instance/instance_root.hpp>
#include <tav/instance/owner.hpp>
#include <tav/instance/run_layout.hpp>
#include <tav/util/process.hpp>
#include <tav/util/filesystem.hpp>
#include <tav/util/unique_fd.hpp>

#include "diagnosis_text.hpp"

namespace zel {

namespace {

namespace fs = std::filesystem;

// What the launched process does between the vfork and the exec, all of it
// prepared by the parent: while the child runs it shares the parent's
// memory, so it makes system calls only, allocates nothing and returns to
// nothing. `failure` is where it leaves the errno of a failed step.
struct launch_plan {
    int root_folder = -1;
    int input = -1;
    int output = -1;
    bool umask_for_server = false;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    volatile int failure = 0;
};

[[noreturn]] void run_launched(launch_plan& plan) {
    // The parent's handlers must not run here, on the parent's memory:
    // every caught signal goes back to its default action (ignored ones stay
    // ignored, as an exec would keep them) while all are still blocked.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old;
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        if (old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN) continue;
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        ::sigaction(sig, &fallback, nullptr);
    }
    struct sigaction pipe_default {};
    pipe_default.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &pipe_default, nullptr);
    if (plan.umask_for_server) ::umask(tav::instance::server_umask);
    int err = 0;
    if (::setsid() < 0 || ::fchdir(plan.root_folder) != 0 || ::dup2(plan.input, 0) < 0 ||
        ::dup2(plan.output, 1) < 0 || ::dup2(plan.output, 2) < 0) {
        err = errno;
    } else if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // A kernel without close_range: every descriptor above the standard
        // ones, up to the limit, closes on the exec.
        struct rlimit limit;
        const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                               ? std::min<rlim_t>(limit.rlim_cur, 1u << 20)
                               : 1u << 16;
        for (rlim_t fd = 3; fd < top; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    if (err == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(plan.argv[0], plan.argv, plan.envp);
        err = errno;
    }
    plan.failure = err == 0 ? ENOEXEC : err;
    ::_exit(127);
}

// Starts `program` detached: a new session, the instance root as working
// folder, standard input from /dev/null, output appended to `log`, no
// descriptor of this process inherited and default signal handling.
// Returns its PID; throws when the program cannot be run.
//
// `env` is its whole environment; with `umask_for_server` it creates its
// files (the log file included) with tav::instance::server_umask.
//
// The files are opened here and the child is made with vfork: it borrows
// this process's memory until its exec instead of copying the page tables
// of a program with some forty libraries loaded, which took more than a
// millisecond of every start, and this process goes on once the exec has
// begun. The tool has no other thread then.
pid_t launch(const fs::path& program, const std::vector<std::string>& args, const fs::path& root,
             const fs::path& log, std::vector<std::string> env, bool umask_for_server) {
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string root_text = root.string();
    const std::string log_text = log.string();
    const tav::util::upath root_path(root_text), log_path(log_text);

    const tav::util::unique_fd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!input) throw std::system_error(errno, std::generic_category(), "/dev/null");
    // The log below the root is opened with no link followed on the way,
    // and made, when it is new, as the server would make it.
    const mode_t tool_umask = umask_for_server ? ::umask(tav::instance::server_umask) : 0;
    const tav::util::unique_fd output(
        tav::instance::open_instance_file(root_path, log_path, O_WRONLY | O_CREAT | O_APPEND, 0644));
    const int log_errno = errno;
    if (umask_for_server) ::umask(tool_umask);
    if (!output) {
        // A folder put there after the check before the launch.
        throw std::runtime_error("Cannot open the server's log file " + log_text + ": " +
                                 (log_errno == EISDIR ? std::string("it is a folder.")
                                  : log_errno == ELOOP
                                      ? std::string("it is a link, or reached through one, and no link is "
                                                    "followed inside the instance.")
                                      : std::string(std::strerror(log_errno))));
    }
    const tav::util::unique_fd root_folder(::open(root_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_folder)
        throw std::runtime_error("Cannot run the server program " + program.string() + ": " + std::strerror(errno));

    launch_plan plan;
    plan.root_folder = root_folder.get();
    plan.input = input.get();
    plan.output = output.get();
    plan.umask_for_server = umask_for_server;
    plan.argv = argv.data();
    plan.envp = envp.data();
    // No signal is handled in the child before its handlers are reset.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::vfork();
    if (pid == 0) run_launched(plan);
    const int vfork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) throw std::system_error(vfork_errno, std::generic_category(), "vfork");
    if (plan.failure != 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        throw std::runtime_error("Cannot run the server program " + program.string() + ": " +
                                 std::strerror(plan.failure));
    }
    return pid;
}

// A process descriptor of the launched server: it names that process and no
// other for as long as it is open, whatever becomes of the ID. -1 where the
// kernel has none (the launched process is this tool's unreaped child, whose
// ID cannot be handed on meanwhile either).
int pin_process(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Whether the master that answered, `answered`, is the server this run
// launched (`launched`) or a child of it, as a server that forks its master
// at start-up has.
bool is_launched(long answered, pid_t launched) {
    if (answered == static_cast<long>(launched)) return true;
    const tav::util::process::facts f = tav::util::process::read_facts(answered);
    return f.alive && f.parent == static_cast<long>(launched);
}

// Waits up to `wait`, or until the launched process (pinned by `pinned`)
// ends. The records are not watched for: closing a watch of the file
// system waits for a grace period of the kernel's (16 ms and more here),
// longer than the few short waits a start takes.
void wait_for_sign(int pinned, std::chrono::microseconds wait) {
    pollfd fd{pinned, POLLIN, 0};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const timespec span{static_cast<time_t>(seconds.count()),
                        static_cast<long>(std::chrono::nanoseconds(wait - seconds).count())};
    ::ppoll(&fd, pinned >= 0 ? 1 : 0, &span, nullptr);
}

// Whether `path` names nothing: only a lookup that says so counts, not one
// that could not look (a folder on the way that may not be searched).
bool names_nothing(const tav::util::upath& path) {
    struct stat st;
    return ::lstat(path.native().c_str(), &st) != 0 && errno == ENOENT;
}

// Whether `path` names a folder (links followed); false when it names
// nothing or cannot be examined.
bool names_folder(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether `path` names something that is not a folder.
bool names_non_folder(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Says which of the paths a start needs has the wrong kind, before the
// system's bare "Is a directory" or "Not a directory" could be taken for
// the wrong one.
void check_start_paths(const fs::path& program, const fs::path& log_folder, const fs::path& log) {
    if (names_non_folder(log_folder)) {
        throw std::runtime_error("Cannot use the server's log folder " + log_folder.string() +
                                 ": it is not a folder.");
    }
    if (names_folder(log)) {
        throw std::runtime_error("Cannot open the server's log file " + log.string() + ": it is a folder.");
    }
    if (names_folder(program)) {
        throw std::runtime_error("Cannot run the server program " + program.string() + ": it is a folder.");
    }
}

std::string exit_text(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The last `count` lines of the log file, for a start that failed, after a
// line that names the file; empty when the log holds nothing.
std::string log_tail(const fs::path& log, std::size_t count) {
    std::ifstream in(log);
    std::deque<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
        if (lines.size() > count) lines.pop_front();
    }
    if (lines.empty()) return "";
    std::string text = "\nLast lines of " + log.string() + ":";
    for (const auto& line : lines) text += "\n  " + terminal_text(line);
    return text;
}

// Ends the process group of the server this tool launched (its PID leads a
// session of its own): SIGTERM, then SIGKILL after a short grace. The
// launched process is this tool's child and is reaped only afterwards, so
// the group's ID cannot have been handed to anyone else meanwhile.
void end_launched_group(pid_t pid) {
    ::kill(-pid, SIGTERM);
    const auto grace_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    int status = 0;
    bool reaped = false;
    while (std::chrono::steady_clock::now() < grace_end) {
        if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
        // The group is gone once no member is left (the reaped leader
        // included).
        if (reaped && ::kill(-pid, 0) != 0 && errno == ESRCH) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);
    if (!reaped) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace

int start_server(tool& t, tav::instance::Controller& c, const std::chrono::steady_clock::time_point& deadline,
                 double timeout, bool keep, const std::string& fault) {
    const zel::instance_places places = zel::find_places(c, t.absolute_root());
    const fs::path root = t.absolute_root();
    const fs::path program = places.server_program;
    const fs::path log = places.log_file;
    check_start_paths(program, places.log_folder, log);
    tav::util::filesystem::create_folders(tav::util::upath(places.log_folder));
    std::vector<std::string> args{root.string()};
    if (!fault.empty()) {
        args.push_back("--fault");
        args.push_back(fault);
    }
    auto& values = t.values();
    values.set("started", false)
        .set("pid", json::value())
        .set("launched_pid", json::value())
        .set("answer", json::value())
        .set("log_file", log.string())
        .set("kept", false);
    // A start record left by a run that ended without the tools is stale.
    if (tav::instance::remove_start_record(t.root())) t.step("removed a stale start record");
    // The owner's own environment and a defined mask when root acts for
    // the owner.
    const pid_t pid = launch(program, args, root, log, tav::instance::owner_environment(t.acting(), environ),
                             t.acting().changed);
    const tav::util::unique_fd pinned(pin_process(pid));
    values.set("launched_pid", static_cast<long long>(pid));
    audit_launched(pid, program.string());
    const std::string launched = "The server (pid " + std::to_string(pid) + ")";

    // Ends the launched server unless told to keep it, says what is left
    // of its run, and shows the end of its log.
    const auto fail = [&](const std::string& why) {
        std::string text;
        if (keep) {
            t.values().set("kept", true);
            text = why + "\nIt was left running (--keep). Run \"zel-stop --kill\" to terminate it.";
        } else {
            // The library's advice to kill the server is done already.
            std::istringstream lines(why);
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("Run \"zel-stop --kill\"", 0) == 0) continue;
                text += (text.empty() ? "" : "\n") + line;
            }
            end_launched_group(pid);
            audit_signalled({-static_cast<long>(pid), "process group", "SIGTERM then SIGKILL", "instance", true,
                             "the server this run launched, and what it started"});
            text += "\nTerminated it and the processes it started (process group " + std::to_string(pid) + ").";
            const auto after = tav::instance::diagnose(tav::util::upath(t.absolute_root()),
                                                       std::chrono::steady_clock::now() + std::chrono::seconds(1));
            if (after.state == tav::instance::instance_state::stopped) {
                text += "\nNothing of its run is left.";
            } else {
                const std::string remedy = remedy_text(after);
                text += "\nLeft of its run: " + after.summary + (remedy.empty() ? "" : "\n" + remedy);
            }
        }
        zel::err_line(terminal_lines(text) + log_tail(log, 10));
        return zel::exit_code::failed;
    };

    // Between checks: 250 microseconds for the first 200 ms of the start,
    // then a wait that grows to 8 ms; either is cut short by the launched
    // process ending. While neither record is there (the server has not yet
    // written them) a check is two lookups; once one is, the server is
    // pinged.
    std::chrono::microseconds backoff(250);
    const auto steady_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    for (;;) {
        // Whether it has exited, without reaping it yet: until it is
        // reaped its ID, which is also its group's, stays taken.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            // Whatever it started in its group goes with it.
            if (!keep) {
                ::kill(-pid, SIGKILL);
                audit_signalled({-static_cast<long>(pid), "process group", "SIGKILL", "instance", true,
                                 "what the server this run launched left in its group"});
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            std::string text = launched + " exited during startup (" + exit_text(status) +
                               "); its output is in " + log.string() + ".";
            zel::err_line(text + log_tail(log, 10));
            return zel::exit_code::failed;
        }
        const bool nothing_recorded = names_nothing(c.settings().master_pid_path()) &&
                                      names_nothing(c.settings().control_endpoint_path());
        if (!nothing_recorded) try {
            const auto answer = t.ping(c, zel::time_left(deadline, zel::library_wait));
            if (boost::get<0>(answer) && !is_launched(static_cast<long>(*c.master_pid), pid)) {
                // The records name another server than the one launched:
                // another instance's records appeared while it started. This
                // run's server is ended, whatever --keep says, and nothing
                // is recorded for the other.
                end_launched_group(pid);
                audit_signalled({-static_cast<long>(pid), "process group", "SIGTERM then SIGKILL", "instance", true,
                                 "the server this run launched, whose records another server's replaced"});
                zel::err_line("The records of the instance changed during the start: they name process " +
                              std::to_string(*c.master_pid) + ", which answers, but this run launched process " +
                              std::to_string(pid) + ". Records of another instance were put in its place.\n"
                              "Terminated the launched server and the processes it started (process group " +
                              std::to_string(pid) + "); nothing was recorded for process " +
                              std::to_string(*c.master_pid) + ".");
                return zel::exit_code::failed;
            }
            if (boost::get<0>(answer)) {
                // The exact start record: later diagnoses know this master
                // by its boot and start, whatever the clocks say.
                try {
                    tav::instance::record_master_start(t.root(), static_cast<long>(*c.master_pid));
                    t.step("wrote the start record " + terminal_text(t.absolute_root()) + "/" +
                           tav::instance::start_record_name);
                } catch (const std::exception& e) {
                    zel::err_line(std::string("Could not write the start record of the run: ") + e.what());
                }
                values.set("started", true)
                    .set("pid", static_cast<long long>(*c.master_pid))
                    .set("answer", boost::get<1>(answer).value_or(""));
                zel::out_line("Server started (pid " + std::to_string(*c.master_pid) +
                              "): " + terminal_text(boost::get<1>(answer).value_or("")));
                // The log's place comes from the configuration (log-root).
                zel::out_line("Log: " + terminal_text(log.string()));
                return zel::exit_code::done;
            }
        } catch (const tav::instance::ping_pid_without_endpoint_error&) {
            // The server is writing its records; ask again.
        } catch (const tav::instance::ping_endpoint_without_pid_error&) {
        } catch (const std::exception& e) {
            return fail(t.failure_message(e) + "\n" + launched + " did not answer properly.");
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail(launched + " did not answer within " + zel::seconds_text(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(timeout))) +
                        "; its output is in " + log.string() + ".");
        }
        wait_for_sign(pinned.get(),
                      std::min(backoff, std::chrono::duration_cast<std::chrono::microseconds>(
                                            deadline - std::chrono::steady_clock::now()) +
                                            std::chrono::microseconds(1)));
        if (std::chrono::steady_clock::now() >= steady_until)
            backoff = std::min(backoff * 2, std::chrono::microseconds(8000));
    }
}

}  // namespace zel
