#include "children.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace standin {

pid_t spawn_idle_child(const std::string& name, bool die_with_master) {
    const pid_t master = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid > 0) return pid;

    // In the child: nothing of the master's state is used from here on, and
    // the child never returns into the master's code.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE}) ::signal(sig, SIG_DFL);
    ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
    if (die_with_master) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
        // The master may have died between fork and prctl.
        if (::getppid() != master) ::_exit(0);
    }
    // Keep standard output and error (the log); drop every other
    // descriptor, the master's sockets included.
    ::close_range(3, ~0U, 0);
    for (;;) ::pause();
}

int children::reap() {
    int reaped = 0;
    for (auto it = live_.begin(); it != live_.end();) {
        int status = 0;
        const pid_t r = ::waitpid(*it, &status, WNOHANG);
        if (r == *it || (r < 0 && errno == ECHILD)) {
            it = live_.erase(it);
            ++reaped;
        } else {
            ++it;
        }
    }
    return reaped;
}

void children::end_all(std::chrono::milliseconds grace) {
    for (pid_t pid : live_) ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!live_.empty() && std::chrono::steady_clock::now() < deadline) {
        reap();
        if (!live_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (pid_t pid : live_) {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    live_.clear();
}

}  // namespace standin
