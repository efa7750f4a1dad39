// Process safety: master PID records and worker and logger PID files that
// hold 0, negative numbers, 1, the caller's own PID, numbers beyond any
// process ID, text or nothing never make the library send a signal.
//
// A surviving decoy would only show that nothing died, so the proof is the
// system calls: the cases run in a child process traced by strace, which
// logs every signal-sending system call and makes each of them fail without
// effect (so that even a faulty library could not signal anyone), and the
// log must hold none.
//
// The name check cannot tell one case apart: a process outside the
// instance that bears the expected server name and whose PID is written in
// the instance's PID file is terminated. The scenario does not cover it,
// because that is what kill is for (kill_test shows it).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <gtest/gtest.h>

#include <tav/i18n/convert.hpp>
#include <tav/instance/Controller.hpp>

#include "support/fixtures.hpp"
#include "support/instance_fixture.hpp"
#include "support/script_server.hpp"

namespace {

namespace ti = tav::instance;
using qozel_test::InstanceDir;
using qozel_test::write_file;

const char* const strace = "/usr/bin/strace";
const char* const signal_calls = "kill,tkill,tgkill,pidfd_send_signal,rt_sigqueueinfo,rt_tgsigqueueinfo";

// The hostile contents of a PID file, each with a label; "own" stands for
// the PID of the process that reads the file.
struct HostilePid {
    std::string label;
    std::string text() const { return label == "own" ? std::to_string(::getpid()) : label; }
};

const std::vector<HostilePid> hostile_pids = {{"0"},          {"-1"},         {"-2"},   {"1"}, {"own"},
                                              {"2147483648"}, {"4294967295"}, {"text"}, {""}};

// Gives the calling process the task name `name` (what the name check reads).
void take_name(const std::string& name) { ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0); }

std::string file_text(const std::string& pid) { return pid.empty() ? std::string() : pid + "\n"; }

// Runs every case and writes one line per case to `report`.
void run_scenario(std::ostream& report) {
    char own_name[32] = {};
    ::prctl(PR_GET_NAME, own_name, 0, 0, 0);

    for (const HostilePid& hostile : hostile_pids) {
        const std::string pid = hostile.text();
        const std::string& label = hostile.label;
        // The master record holds the PID; this process bears the master's
        // name, so that only the PID checks stand between it and a signal.
        {
            InstanceDir instance({"--pid-root run"});
            instance.write_endpoint(qozel_test::unused_port());
            write_file(instance.file(qozel_test::master_pid_record), file_text(pid));
            boost::asio::io_service io;
            ti::Controller c(io, instance.upath(), nullptr);
            take_name("zel_master_app");
            try {
                c.kill();
            } catch (const std::exception& e) {
                report << "master " << label << " threw: " << e.what() << "\n";
            }
            take_name(own_name);
            report << "master " << label << " done\n";
        }
        // The worker and logger PID files hold it, under a master that is
        // PID 1 (which bears another name).
        {
            InstanceDir instance({"--pid-root run"});
            instance.write_endpoint(qozel_test::unused_port());
            instance.write_master_pid(1);
            write_file(instance.file("run/worker_1.pid"), file_text(pid));
            write_file(instance.file("run/logger.pid"), file_text(pid));
            boost::asio::io_service io;
            ti::Controller c(io, instance.upath(), nullptr);
            for (const std::string name : {"zel_worker_app", "zel_rotatelogs"}) {
                const std::string file = instance.file(name == "zel_worker_app" ? "run/worker_1.pid" : "run/logger.pid");
                take_name(name);
                try {
                    c.kill_if(tav::i18n::utf8_to_ustring(file), tav::i18n::utf8_to_ustring(name));
                    c.kill();
                } catch (const std::exception& e) {
                    report << name << " " << label << " threw: " << e.what() << "\n";
                }
                take_name(own_name);
            }
            report << "workers " << label << " done\n";
        }
    }
    report << "all done\n";
}

// Waits up to `timeout` for `pid` to end and reaps it; kills and reaps it
// when it does not. Returns its wait status, or -1 on time-out.
int reap_within(pid_t pid, std::chrono::seconds timeout) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// The PID of the process tracing `pid`, 0 when none.
long tracer_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 10, "TracerPid:") == 0) return std::atol(line.c_str() + 10);
    return 0;
}

TEST(ProcessSafety, NoSignalIsSentForAnyHostilePid) {
    ASSERT_EQ(0, ::access(strace, X_OK)) << strace << " is needed (see scripts/deps.sh)";
    qozel_test::TempDir out;
    const std::string log = out.file("strace.log");
    const std::string report = out.file("report");
    const std::string strace_output = out.file("strace.out");

    // The scenario runs in a child that waits until strace has attached.
    int go[2];
    ASSERT_EQ(0, ::pipe2(go, O_CLOEXEC));
    const pid_t scenario = ::fork();
    ASSERT_GE(scenario, 0);
    if (scenario == 0) {
        ::close(go[1]);
        char c;
        if (::read(go[0], &c, 1) != 1) ::_exit(3);
        std::ofstream file(report);
        run_scenario(file);
        file.close();
        ::_exit(file ? 0 : 4);
    }
    ::close(go[0]);

    const pid_t tracer = ::fork();
    if (tracer == 0) {
        const int fd = ::open(strace_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
        const std::string trace = std::string("trace=") + signal_calls;
        const std::string inject = std::string("inject=") + signal_calls + ":error=EPERM";
        const std::string target = std::to_string(scenario);
        ::execl(strace, strace, "-f", "-qq", "-o", log.c_str(), "-e", trace.c_str(), "-e", inject.c_str(), "-e",
                "signal=none", "-p", target.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto attach_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tracer > 0 && tracer_of(scenario) == 0 && std::chrono::steady_clock::now() < attach_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool attached = tracer > 0 && tracer_of(scenario) != 0;
    if (attached) {
        EXPECT_EQ(1, ::write(go[1], "g", 1));
    }
    ::close(go[1]);  // without strace, the scenario ends at once

    const int scenario_status = reap_within(scenario, std::chrono::seconds(60));
    const int tracer_status = tracer > 0 ? reap_within(tracer, std::chrono::seconds(10)) : -1;
    ASSERT_TRUE(attached) << "strace did not attach: " << qozel_test::read_file(strace_output);
    ASSERT_TRUE(WIFEXITED(scenario_status) && WEXITSTATUS(scenario_status) == 0) << scenario_status;
    EXPECT_TRUE(WIFEXITED(tracer_status) && WEXITSTATUS(tracer_status) == 0)
        << tracer_status << ": " << qozel_test::read_file(strace_output);

    // Every case ran and none threw: a refused signal would have shown as
    // an exception from the process library.
    std::string expected;
    for (const HostilePid& pid : hostile_pids)
        expected += "master " + pid.label + " done\nworkers " + pid.label + " done\n";
    EXPECT_EQ(expected + "all done\n", qozel_test::read_file(report));

    // Not one signal-sending system call, from any thread of the scenario.
    std::istringstream lines(qozel_test::read_file(log));
    std::vector<std::string> signals;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) signals.push_back(line);
    EXPECT_EQ(std::vector<std::string>{}, signals);
}

}  // namespace
