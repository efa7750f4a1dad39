// Starting a server (start): one whole `zel-start ROOT` process, which
// returns once the server it launched answers a ping ("lib"), next to
// launching the same stand-in server directly and waiting until its
// recorded control endpoint accepts a connection ("raw"). The ratio is what
// the tool adds to a start: its own start-up, its checks and records, and
// the way it waits for the server.
//
// One instance is made with zel-create for the whole program. Each
// iteration starts its server from a stopped instance and stops it again
// outside the timed region: the tool's server with zel-stop, the directly
// launched one with SIGTERM to its PID (it is this program's child, and
// ends its own children), killed by that PID if it has not ended within
// 10 seconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

using qozel_bench::run;
using std::chrono::steady_clock;

// How long one start may take before the benchmark gives up.
constexpr std::chrono::seconds start_limit{10};

// The instance, for the whole program.
struct stopped_instance {
    std::string bin = qozel_bench::tools_folder();
    // The server zel-start of these tools launches, by the same relation.
    std::string server = bin + "/../lib/qozel-instance/zel_master_app";
    qozel_bench::scratch_dir dir;
    std::string root = dir.file("instance");

    stopped_instance() {
        if (run({bin + "/zel-create", root}) != 0) throw std::runtime_error("cannot create " + root);
    }
    ~stopped_instance() { run({bin + "/zel-stop", root, "--timeout", "10"}); }
    stopped_instance(const stopped_instance&) = delete;
    stopped_instance& operator=(const stopped_instance&) = delete;
};

stopped_instance& shared() {
    static stopped_instance i;
    return i;
}

// The port of the control endpoint record ("127.0.0.1:PORT\n"), 0 while it
// is missing or not yet whole.
int recorded_port(const std::string& root) {
    std::ifstream in(root + "/.zel_control_endpoint");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto colon = text.rfind(':');
    if (text.empty() || text.back() != '\n' || colon == std::string::npos) return 0;
    return std::atoi(text.c_str() + colon + 1);
}

// Whether a TCP connection to 127.0.0.1:port is accepted.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Launches the server as the tool does (its own session, in the root, its
// output to a log below the root); returns its PID.
pid_t launch(const stopped_instance& i) {
    const std::string log = i.root + "/logs/raw_start.log";
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || out < 0 || ::setsid() < 0 || ::chdir(i.root.c_str()) != 0 || ::dup2(in, 0) < 0 ||
            ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
            ::_exit(126);
        const char* argv[] = {i.server.c_str(), i.root.c_str(), nullptr};
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    return pid;
}

// Ends the directly launched server: SIGTERM, then SIGKILL after 10
// seconds, by its PID, and reaps it.
void end_launched(pid_t pid) {
    ::kill(pid, SIGTERM);
    const auto until = steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void lib_start(benchmark::State& state) {
    stopped_instance& i = shared();
    for (auto _ : state) {
        int status = -1;
        qozel_bench::time_manually(state, [&] { status = run({i.bin + "/zel-start", i.root}); });
        const bool stopped = run({i.bin + "/zel-stop", i.root, "--timeout", "10"}) == 0;
        if (status != 0 || !stopped) {
            state.SkipWithError("zel-start or zel-stop failed");
            break;
        }
    }
}

void raw_start(benchmark::State& state) {
    stopped_instance& i = shared();
    ::mkdir((i.root + "/logs").c_str(), 0755);
    for (auto _ : state) {
        bool up = false;
        pid_t pid = -1;
        // Waits in steps of 100 microseconds: finer than the tool's own
        // backoff, so the raw side is the least a start can take here.
        qozel_bench::time_manually(state, [&] {
            pid = launch(i);
            const auto until = steady_clock::now() + start_limit;
            while (!up && steady_clock::now() < until) {
                const int port = recorded_port(i.root);
                up = port > 0 && accepts(port);
                if (!up) std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        end_launched(pid);
        if (!up) {
            state.SkipWithError("the server's endpoint did not accept within 10 seconds");
            break;
        }
    }
}

}  // namespace

BENCHMARK(lib_start)->Name("lib/start")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(raw_start)->Name("raw/start")->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return qozel_bench::run_benchmarks(argc, argv); }
