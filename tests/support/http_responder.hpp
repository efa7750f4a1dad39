// A scripted HTTP responder on a loopback address for tests: it
// accepts one connection, records the request up to its empty line, sends
// the scripted response chunks (each after its own delay, so that parts
// arrive in separate TCP segments), half-closes, and notes whether the
// client then closes its end. Every wait is bounded; the destructor stops
// and joins the thread.
#ifndef QOZEL_TESTS_SUPPORT_HTTP_RESPONDER_HPP
#define QOZEL_TESTS_SUPPORT_HTTP_RESPONDER_HPP

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qozel_test {

// A socket descriptor closed when the object goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A TCP socket bound to the loopback address (127.0.0.1, or ::1 when `ipv6`)
// on a port the system picks, listening when `listen` is true. Bound but
// not listening, it refuses connections.
inline int bound_loopback_socket(bool listen, unsigned short& port, bool ipv6 = false) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    auto* addr = reinterpret_cast<sockaddr*>(&storage);
    if (::bind(fd, addr, len) != 0 || (listen && ::listen(fd, 4) != 0) || ::getsockname(fd, addr, &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind a loopback socket");
    }
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return fd;
}

class HttpResponder {
public:
    struct Chunk {
        std::string bytes;
        std::chrono::milliseconds delay{0};  // waited before these bytes are sent
    };

    // Listens on 127.0.0.1, or on ::1 when `ipv6`.
    explicit HttpResponder(std::vector<Chunk> chunks, bool ipv6 = false) : chunks_(std::move(chunks)) {
        listener_.reset(bound_loopback_socket(true, port_, ipv6));
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpResponder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    HttpResponder(const HttpResponder&) = delete;
    HttpResponder& operator=(const HttpResponder&) = delete;

    unsigned short port() const { return port_; }

    // The request bytes received so far (up to and including the empty
    // line that ends the headers).
    std::string request() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_;
    }

    // Whether a connection was accepted.
    bool accepted() const { return accepted_; }

    // Whether the client closed the connection after the response (or while
    // it was being sent). Meaningful once the responder has finished, e.g.
    // after wait_finished().
    bool peer_closed() const { return peer_closed_; }

    // Waits for the responder thread to finish (bounded by its own waits).
    void wait_finished() {
        if (thread_.joinable()) thread_.join();
    }

private:
    // Waits up to `timeout` for `events` on `fd`, giving up early when the
    // responder is being destroyed.
    bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, events, 0};
            if (::poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }

    void serve() {
        if (!wait_for(listener_.get(), POLLIN, std::chrono::seconds(10))) return;
        Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.get() < 0) return;
        accepted_ = true;
        const int one = 1;
        ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const timeval send_limit{5, 0};  // a client that stops reading cannot hold us
        ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);

        // Read the whole request first, so that closing sends a plain FIN.
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (request_.find("\r\n\r\n") != std::string::npos) break;
            }
            if (!wait_for(conn.get(), POLLIN, std::chrono::seconds(10))) return;
            char buf[4096];
            const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
            if (n <= 0) return;
            std::lock_guard<std::mutex> lock(mutex_);
            request_.append(buf, static_cast<std::size_t>(n));
        }

        for (const Chunk& chunk : chunks_) {
            if (chunk.delay.count() > 0) std::this_thread::sleep_for(chunk.delay);
            std::size_t sent = 0;
            while (sent < chunk.bytes.size() && !stop_) {
                const ssize_t n = ::send(conn.get(), chunk.bytes.data() + sent, chunk.bytes.size() - sent,
                                         MSG_NOSIGNAL);
                if (n <= 0) {  // the client went away (or stopped reading for 5 s)
                    peer_closed_ = errno == EPIPE || errno == ECONNRESET;
                    return;
                }
                sent += static_cast<std::size_t>(n);
            }
        }
        ::shutdown(conn.get(), SHUT_WR);
        // Wait (bounded) for the client to close its end.
        while (wait_for(conn.get(), POLLIN, std::chrono::seconds(5))) {
            char buf[4096];
            const ssize_t n = ::recv(conn.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                peer_closed_ = true;
                return;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        }
    }

    std::vector<Chunk> chunks_;
    Fd listener_;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> accepted_{false};
    std::atomic<bool> peer_closed_{false};
    mutable std::mutex mutex_;
    std::string request_;
    std::thread thread_;
};

}  // namespace qozel_test

#endif
