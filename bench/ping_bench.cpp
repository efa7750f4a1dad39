// ping on a connected Controller against a raw blocking write and read of
// the same command line, both to the same loopback peer, in one run:
// "lib/ping_full" (the whole ping) and "lib/ping_channel" (command, timed
// wait and reply only) each pair with a "raw/..." exchange; bench/run prints
// the ratios of their medians.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <tav/instance/Controller.hpp>

namespace {

// A peer on 127.0.0.1 that answers every line of every connection with
// "ack PID bench\n", on a thread of its own.
class AckPeer {
public:
    explicit AckPeer(long pid) : reply_("ack " + std::to_string(pid) + " bench\n") {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_, 4) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~AckPeer() {
        stop_ = true;
        thread_.join();
        for (int fd : clients_)
            if (fd >= 0) ::close(fd);
        ::close(listen_);
    }
    unsigned short port() const { return port_; }

private:
    void run() {
        std::vector<std::string> pending;
        while (!stop_) {
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    const int one = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    clients_.push_back(fd);
                    pending.emplace_back();
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                const ssize_t got = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (got <= 0) {
                    ::close(clients_[i - 1]);
                    clients_[i - 1] = -1;  // poll skips it from now on
                    continue;
                }
                std::string& line = pending[i - 1];
                for (ssize_t k = 0; k < got; ++k) {
                    if (buf[k] != '\n') {
                        line += buf[k];
                        continue;
                    }
                    // "close" needs no answer; every other line is a ping.
                    if (line != "close")
                        (void)!::send(fds[i].fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                    line.clear();
                }
            }
        }
    }

    std::string reply_;
    int listen_ = -1;
    unsigned short port_ = 0;
    std::vector<int> clients_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A throwaway legacy instance whose records point at the peer.
class BenchInstance {
public:
    BenchInstance(unsigned short port, long pid) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qozel-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/config");
        write(".zel_version", "1.0\n");
        write("config/main_config", "");
        write(".zel_control_endpoint", "127.0.0.1:" + std::to_string(port) + "\n");
        write(".zel_master_pid", std::to_string(pid) + "\n");
    }
    ~BenchInstance() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::string& root() const { return root_; }

private:
    void write(const std::string& name, const std::string& text) {
        std::ofstream(root_ + "/" + name, std::ios::binary) << text;
    }
    std::string root_;
};

// One raw exchange: a blocking write of the line and a blocking read up to
// the line feed of the reply.
void raw_exchange(int fd, const std::string& line, std::string& buffer) {
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("raw send failed");
    for (;;) {
        const auto lf = buffer.find('\n');
        if (lf != std::string::npos) {
            buffer.erase(0, lf + 1);
            return;
        }
        char buf[512];
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) throw std::runtime_error("raw read failed");
        buffer.append(buf, static_cast<std::size_t>(got));
    }
}

// The peer, an instance pointing at it, a connected Controller and a raw
// connection to the same peer, shared by the benchmarks of one run.
struct Setup {
    const long pid = ::getpid();
    AckPeer peer{pid};
    BenchInstance instance{peer.port(), pid};
    boost::asio::io_service io;
    tav::instance::Controller controller{io, tav::util::upath(instance.root()), nullptr};
    int raw_fd = -1;
    std::string raw_buffer;

    Setup() {
        // The first ping connects; the measured ones reuse the connection.
        if (!controller.ping().get<0>()) throw std::runtime_error("the peer did not answer the first ping");
        raw_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(peer.port());
        if (raw_fd < 0 || ::connect(raw_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("raw connect failed");
    }
    ~Setup() { ::close(raw_fd); }

    static Setup& get() {
        static Setup setup;
        return setup;
    }
};

// The whole ping on a connected Controller: records read, command sent,
// timed wait, reply parsed and checked.
void lib_ping_full(benchmark::State& state) {
    Setup& s = Setup::get();
    for (auto _ : state)
        if (!s.controller.ping().get<0>()) state.SkipWithError("ping failed");
}

// The channel part of a ping: command sent, timed wait, reply consumed.
void lib_ping_channel(benchmark::State& state) {
    Setup& s = Setup::get();
    for (auto _ : state) {
        s.controller.send_command("ping\n");
        s.controller.timed_wait_for_reply(boost::posix_time::seconds(5));
        s.controller.reply_buffer().consume(s.controller.reply_buffer().size());
    }
}

// The same line written and its reply read with blocking calls.
void raw_ping(benchmark::State& state) {
    Setup& s = Setup::get();
    for (auto _ : state) raw_exchange(s.raw_fd, "ping\n", s.raw_buffer);
}

BENCHMARK(lib_ping_full)->Name("lib/ping_full");
BENCHMARK(raw_ping)->Name("raw/ping_full");
BENCHMARK(lib_ping_channel)->Name("lib/ping_channel");
BENCHMARK(raw_ping)->Name("raw/ping_channel");

}  // namespace

BENCHMARK_MAIN();
