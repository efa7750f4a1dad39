// Shared pieces of the benchmark programs: a scratch folder, small file
// writers, an instance folder, the loopback peer that plays the server's
// side of the control socket, whole processes run to their end, and the
// main function.
//
// Every program measures a library operation as "lib/NAME" next to the raw
// operation it stands on as "raw/NAME", in the same run; bench/ratios.py
// pairs them.
#ifndef QOZEL_BENCH_SUPPORT_HPP
#define QOZEL_BENCH_SUPPORT_HPP

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <climits>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace qozel_bench {

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class scratch_dir {
public:
    scratch_dir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qozel-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
        path_ = tmpl;
    }
    ~scratch_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::string& str() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes `text` to `path` (creating its folders), replacing what was there.
inline void write_file(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path);
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Creates an empty file (the fixtures' socket and PID files).
inline void touch(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    ::close(fd);
}

// A small main configuration of the current (XML) format.
inline const char* small_xml_config() {
    return "<?xml version=\"1.0\"?>\n"
           "<server>\n"
           " <http><instance host=\"127.0.0.1\" port=\"8080\"/></http>\n"
           " <control><pid-root>run</pid-root><socket-root>.zel_socket</socket-root></control>\n"
           " <vak><vak folder=\"/srv/zel/vak/a\"/><vak folder=\"/srv/zel/vak/b\"/></vak>\n"
           " <restart-worker><restart-interval>3600</restart-interval></restart-worker>\n"
           " <log><severity>info</severity><root>logs</root></log>\n"
           "</server>\n";
}

// A small instance of the current format in a scratch folder: version
// file, UUID file and an XML main configuration whose PID folder is "run"
// and whose socket folder is ".zel_socket".
class small_instance {
public:
    small_instance() {
        write_file(dir_.file(".zel_version"), "2.0\n");
        write_file(dir_.file("uuid"), "0f8fad5b-d9cb-469f-a165-70867728950e\n");
        write_file(dir_.file("config/main_config"), small_xml_config());
        std::filesystem::create_directories(dir_.file("run"));
        std::filesystem::create_directories(dir_.file(".zel_socket"));
    }
    const std::string& str() const { return dir_.str(); }
    std::string file(const std::string& name) const { return dir_.file(name); }

    // The two records a running server leaves (default names).
    void write_records(unsigned short port, long master_pid) const {
        write_file(dir_.file(".zel_control_endpoint"), "127.0.0.1:" + std::to_string(port) + "\n");
        write_file(dir_.file(".zel_master_pid"), std::to_string(master_pid) + "\n");
    }

private:
    scratch_dir dir_;
};

// Two different CPUs this process may run on (the last two it is allowed),
// or -1 for both when it may run on one only.
inline std::pair<int, int> two_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return {-1, -1};
    int last = -1, before = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        before = last;
        last = cpu;
    }
    if (before < 0) return {-1, -1};
    return {before, last};
}

// Keeps the calling thread on one CPU (nothing for -1).
inline void pin_this_thread(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// The server's side of the control socket on 127.0.0.1: every line it
// receives is answered with "ack PID TEXT\n", one write per line; "close"
// ends the connection. One thread accepts, one thread serves each
// connection; the destructor shuts the sockets and joins the threads.
class loopback_peer {
public:
    // The peer's threads run on `cpu` (any CPU for -1).
    explicit loopback_peer(long pid, int cpu = -1, const std::string& text = "bench peer")
        : reply_("ack " + std::to_string(pid) + " " + text + "\n"), cpu_(cpu) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0) throw std::runtime_error("socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 16) != 0) {
            ::close(listen_fd_);
            throw std::runtime_error("bind/listen");
        }
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~loopback_peer() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
            for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        }
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        for (std::thread& t : servers_) t.join();
        ::close(listen_fd_);
    }

    loopback_peer(const loopback_peer&) = delete;
    loopback_peer& operator=(const loopback_peer&) = delete;

    unsigned short port() const { return port_; }

private:
    void accept_loop() {
        pin_this_thread(cpu_);
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;  // shut down
            }
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            connections_.push_back(fd);
            servers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        pin_this_thread(cpu_);
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            std::string::size_type lf;
            bool closing = false;
            while ((lf = pending.find('\n')) != std::string::npos) {
                const bool is_close = pending.compare(0, lf, "close") == 0;
                pending.erase(0, lf + 1);
                if (is_close) {
                    closing = true;
                    break;
                }
                if (!send_all(fd, reply_)) closing = true;
            }
            if (closing) break;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        // The descriptor is closed under the lock, so the destructor never
        // shuts a number that has been reused.
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
            if (*it == fd) {
                connections_.erase(it);
                break;
            }
        }
        ::close(fd);
    }

    static bool send_all(int fd, const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    const std::string reply_;
    const int cpu_;
    int listen_fd_ = -1;
    unsigned short port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<int> connections_;
    std::vector<std::thread> servers_;
};

// A blocking TCP client connection to 127.0.0.1:port, for the raw round
// trips.
class raw_client {
public:
    explicit raw_client(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect");
        }
    }
    ~raw_client() {
        static const char close_line[] = "close\n";
        (void)::send(fd_, close_line, sizeof close_line - 1, MSG_NOSIGNAL);
        ::close(fd_);
    }
    raw_client(const raw_client&) = delete;
    raw_client& operator=(const raw_client&) = delete;

    // One blocking write of `line`, then blocking reads until a line feed
    // has arrived. Returns the bytes read.
    std::size_t round_trip(const char* line, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd_, line + done, size - done);
            if (n <= 0) throw std::runtime_error("write");
            done += static_cast<std::size_t>(n);
        }
        std::size_t got = 0;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer_ + got, sizeof buffer_ - got);
            if (n <= 0) throw std::runtime_error("read");
            const char* lf = static_cast<const char*>(std::memchr(buffer_ + got, '\n', static_cast<std::size_t>(n)));
            got += static_cast<std::size_t>(n);
            if (lf != nullptr || got == sizeof buffer_) return got;
        }
    }

private:
    int fd_ = -1;
    char buffer_[4096];
};

// Times `op` alone for one iteration of a benchmark that uses manual time,
// so that the fixture work around it stays out of the figure.
template <class Op>
void time_manually(benchmark::State& state, Op&& op) {
    const auto start = std::chrono::steady_clock::now();
    op();
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
}

// A reporter of the kind `Base`, noting whether any benchmark reported an
// error.
template <class Base>
class error_watch : public Base {
public:
    void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
        for (const auto& run : runs)
            if (run.error_occurred) failed = true;
        Base::ReportRuns(runs);
    }
    bool failed = false;
};

// Runs the benchmarks with a display reporter of the kind `Base`; returns
// whether one reported an error.
template <class Base>
bool run_watched() {
    error_watch<Base> display;
    benchmark::RunSpecifiedBenchmarks(&display);
    return display.failed;
}

// The folder this program is in.
inline std::string own_folder() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
    std::string path(buffer, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// The folder of the tools a benchmark runs: QOZEL_BENCH_BIN when it is set
// (to measure another build's tools with the same benchmark), else the
// build tree's bin folder.
inline std::string tools_folder() {
    const char* other = std::getenv("QOZEL_BENCH_BIN");
    return other && *other ? std::string(other) : own_folder() + "/../bin";
}

// Runs a program with its output discarded and returns its exit status
// (-1 when it could not run or did not exit normally).
inline int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sleeping children of this program, unrelated to any instance, each
// killed and reaped by its PID when the crowd goes.
class sleeping_crowd {
public:
    explicit sleeping_crowd(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid < 0) throw std::runtime_error("fork failed");
            if (pid == 0) {
                for (;;) ::pause();
            }
            pids_.push_back(pid);
        }
    }
    ~sleeping_crowd() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    sleeping_crowd(const sleeping_crowd&) = delete;
    sleeping_crowd& operator=(const sleeping_crowd&) = delete;

private:
    std::vector<pid_t> pids_;
};

// The programs' main: repetitions give medians, and random interleaving
// spreads the lib and raw runs over the same stretch of time. Flags given
// on the command line win over these defaults. Exits 1 when a benchmark
// reported an error.
inline int run_benchmarks(int argc, char** argv) {
    // The display keeps the format asked for, console or JSON (the last
    // --benchmark_format given wins, as in Google Benchmark itself).
    std::string format = "console";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--benchmark_format=", 0) == 0) format = arg.substr(std::strlen("--benchmark_format="));
    }
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=9";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    args.insert(args.begin() + 1, repetitions.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    const bool failed = format == "json" ? run_watched<benchmark::JSONReporter>()
                                         : run_watched<benchmark::ConsoleReporter>();
    benchmark::Shutdown();
    return failed ? 1 : 0;
}

}  // namespace qozel_bench

#endif
