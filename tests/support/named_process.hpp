// A child process that runs under a chosen task name (as the server's
// processes do) until it is ended. The destructor kills and reaps it.
#ifndef QOZEL_TESTS_SUPPORT_NAMED_PROCESS_HPP
#define QOZEL_TESTS_SUPPORT_NAMED_PROCESS_HPP

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace qozel_test {

class NamedProcess {
public:
    // Forks a child that sets its task name to `name` (at most 15 bytes)
    // and sleeps, in the folder `cwd` when one is given (the caller's
    // otherwise); returns once /proc shows the new name.
    explicit NamedProcess(const std::string& name, const std::string& cwd = std::string()) {
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(97);
            ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
            for (;;) ::pause();
        }
        // Bounded generously: a loaded machine may be slow to run the child.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (comm() != name) {
            if (std::chrono::steady_clock::now() > deadline) {
                end();
                throw std::runtime_error("child did not take its name");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~NamedProcess() { end(); }
    NamedProcess(const NamedProcess&) = delete;
    NamedProcess& operator=(const NamedProcess&) = delete;

    // The child's process ID.
    pid_t pid() const { return pid_; }

    // Whether the child still runs (it is not a zombie or gone).
    bool alive() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return false;
        const auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
    }

    // Waits up to `timeout` for the child to die (killed by someone else);
    // reaps it and returns whether it did.
    bool wait_dead(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Kills and reaps the child (idempotent).
    void end() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    std::string comm() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/comm");
        std::string s;
        std::getline(in, s);
        return s;
    }

    pid_t pid_ = -1;
};

}  // namespace qozel_test

#endif
