// A forked child process for tests that must survive what they test (a
// read that might block, memory that might run out) or that need a process
// of their own (locks, another user). The child runs a function with the
// write end of a pipe and exits with its result; the parent collects what it
// wrote within a deadline. The child is killed and reaped by its PID on
// every path.
#ifndef QOZEL_TESTS_SUPPORT_CHILD_HPP
#define QOZEL_TESTS_SUPPORT_CHILD_HPP

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

namespace qozel_test {

class Child {
public:
    // Runs `body(fd)` in a new process; its return value is the exit
    // status (99 when it throws).
    explicit Child(const std::function<int(int)>& body) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(fds[0]);
            int status = 99;
            try {
                status = body(fds[1]);
            } catch (...) {
            }
            ::_exit(status);
        }
        ::close(fds[1]);
        read_fd_ = fds[0];
    }
    ~Child() {
        if (read_fd_ >= 0) ::close(read_fd_);
        kill_and_reap();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    void kill_and_reap() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // Collects what the child writes until it closes the pipe, then reaps
    // it; returns its exit status (128 + the signal when it was killed), or
    // -1 when `timeout` passed first, or -2 when the child's resident memory
    // grew beyond `memory_limit_kib` (0: no limit); the child is then killed
    // and reaped.
    int finish(std::string& output, std::chrono::milliseconds timeout, long memory_limit_kib = 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buf[512];
        bool open = true;
        for (;;) {
            if (memory_limit_kib > 0 && resident_kib() > memory_limit_kib) {
                kill_and_reap();
                return -2;
            }
            if (!open) {
                int status = 0;
                const pid_t done = ::waitpid(pid_, &status, WNOHANG);
                if (done == pid_) {
                    pid_ = -1;
                    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                kill_and_reap();
                return -1;
            }
            if (!open) {
                ::usleep(1000);
                continue;
            }
            // Short steps, so that the memory watch keeps up.
            pollfd p{read_fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 5))) <= 0) continue;
            const ssize_t n = ::read(read_fd_, buf, sizeof buf);
            if (n <= 0) {
                open = false;
                continue;
            }
            output.append(buf, static_cast<std::size_t>(n));
        }
    }

    // The child's resident memory in KiB (0 when it cannot be read).
    long resident_kib() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
        }
        return 0;
    }

private:
    pid_t pid_ = -1;
    int read_fd_ = -1;
};

// Writes all of `text` to `fd` (in a child; exits on failure).
inline void write_text(int fd, const std::string& text) {
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(98);
}

// Drops root to the unprivileged user and group 65534 with no
// supplementary groups, for good; false when that fails.
inline bool become_nobody() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
           ::setresuid(65534, 65534, 65534) == 0;
}

}  // namespace qozel_test

#endif
