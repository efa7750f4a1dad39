// A hostile peer on 127.0.0.1 for fault tests of the control channel and of
// which: on the first connection it waits for the client's request (a line
// for the control protocol, a header block for HTTP) and then misbehaves in
// one chosen way; every later connection gets a correct answer, so a test
// can show that the client is usable again against the same address.
//
// It runs on a thread of its own; every wait is bounded, and the destructor
// stops and joins the thread.
#ifndef QOZEL_TESTS_SUPPORT_HOSTILE_PEER_HPP
#define QOZEL_TESTS_SUPPORT_HOSTILE_PEER_HPP

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace qozel_test {

class HostilePeer {
public:
    enum class Protocol { control, http };

    enum class Behaviour {
        never_answer,      // keep the connection open and say nothing
        close_at_once,     // close without a byte
        send_then_close,   // send `bytes`, then close
        drip,              // send `bytes` one byte per `interval`
        flood,             // send `flood_bytes` bytes without a line feed
        reset,             // send `bytes`, then reset the connection (SO_LINGER 0)
        send_then_hold,    // send `bytes`, then keep the connection open and silent
    };

    struct Misbehaviour {
        Behaviour behaviour = Behaviour::never_answer;
        std::string bytes;
        std::chrono::milliseconds interval{1000};
        std::size_t flood_bytes = 0;
    };

    // `good_answer` is what each later connection gets: for the control
    // protocol, the reply to every "ping" line ("close" lines get none, any
    // other line the reply "0 info"); for HTTP, the whole response, after
    // which the connection is closed.
    HostilePeer(Protocol protocol, Misbehaviour first, std::string good_answer)
        : protocol_(protocol), first_(std::move(first)), good_answer_(std::move(good_answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) throw std::runtime_error("socket failed");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ::close(listener_);
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~HostilePeer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

    unsigned short port() const { return port_; }

    // Bytes sent on the hostile connection until the client went away.
    std::size_t hostile_bytes_sent() const { return hostile_sent_; }

    // Connections accepted so far.
    int connections() const { return connections_; }

    // Everything received on the hostile connection.
    std::string hostile_received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return hostile_received_;
    }

private:
    // Waits for `events` on `fd` for at most `timeout` (or until stopped).
    bool wait_for(int fd, short events, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, events, 0};
            if (::poll(&p, 1, 10) > 0) return true;
        }
        return false;
    }

    // Reads what is there without waiting; false once the client has
    // closed or reset its end.
    bool drain(int fd, std::string& into) const {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                into.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) return false;
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
    }

    // Reads until the request is complete; false when the client went away
    // or nothing came in time.
    bool read_request(int fd, std::string& into) const {
        const char* end = protocol_ == Protocol::http ? "\r\n\r\n" : "\n";
        while (into.find(end) == std::string::npos) {
            if (!wait_for(fd, POLLIN, std::chrono::seconds(10))) return false;
            if (!drain(fd, into)) return false;
        }
        return true;
    }

    // Waits until the client closes its end (bounded); discards what it sends.
    void hold(int fd) const {
        std::string ignored;
        while (wait_for(fd, POLLIN, std::chrono::seconds(60))) {
            if (!drain(fd, ignored)) return;
        }
    }

    // Sends all of `data` unless the client goes; counts what was sent.
    bool send_all(int fd, const char* data, std::size_t size, std::atomic<std::size_t>* counter) {
        while (size > 0) {
            if (!wait_for(fd, POLLOUT, std::chrono::seconds(30))) return false;
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
            if (counter != nullptr) *counter += static_cast<std::size_t>(n);
        }
        return true;
    }

    void misbehave(int fd) {
        std::string request;
        const bool complete = read_request(fd, request);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hostile_received_ = request;
        }
        if (!complete) return;
        const Misbehaviour& m = first_;
        switch (m.behaviour) {
        case Behaviour::never_answer:
            hold(fd);
            return;
        case Behaviour::close_at_once:
            return;
        case Behaviour::send_then_close:
            send_all(fd, m.bytes.data(), m.bytes.size(), &hostile_sent_);
            return;
        case Behaviour::send_then_hold:
            if (send_all(fd, m.bytes.data(), m.bytes.size(), &hostile_sent_)) hold(fd);
            return;
        case Behaviour::drip:
            for (char c : m.bytes) {
                if (!send_all(fd, &c, 1, &hostile_sent_)) return;
                // The pause ends early when the client goes away.
                std::string ignored;
                if (wait_for(fd, POLLIN, m.interval) && !drain(fd, ignored)) return;
            }
            hold(fd);
            return;
        case Behaviour::flood: {
            const std::string chunk(64 * 1024, 'x');
            for (std::size_t sent = 0; sent < m.flood_bytes; sent += chunk.size())
                if (!send_all(fd, chunk.data(), chunk.size(), &hostile_sent_)) return;
            hold(fd);
            return;
        }
        case Behaviour::reset: {
            send_all(fd, m.bytes.data(), m.bytes.size(), &hostile_sent_);
            const linger abortive{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            return;
        }
        }
    }

    void answer_well(int fd) {
        std::string received;
        if (protocol_ == Protocol::http) {
            if (read_request(fd, received)) send_all(fd, good_answer_.data(), good_answer_.size(), nullptr);
            return;
        }
        for (;;) {
            const std::string::size_type lf = received.find('\n');
            if (lf == std::string::npos) {
                if (!wait_for(fd, POLLIN, std::chrono::seconds(30)) || !drain(fd, received)) return;
                continue;
            }
            const std::string line = received.substr(0, lf);
            received.erase(0, lf + 1);
            if (line == "ping") {
                if (!send_all(fd, good_answer_.data(), good_answer_.size(), nullptr)) return;
            } else if (line != "close") {
                if (!send_all(fd, "0 info\n", 7, nullptr)) return;
            }
        }
    }

    void serve() {
        while (!stop_) {
            if (!wait_for(listener_, POLLIN, std::chrono::seconds(60))) return;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (connections_++ == 0) {
                misbehave(fd);
            } else {
                answer_well(fd);
            }
            ::close(fd);
        }
    }

    const Protocol protocol_;
    const Misbehaviour first_;
    const std::string good_answer_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<std::size_t> hostile_sent_{0};
    mutable std::mutex mutex_;
    std::string hostile_received_;
    std::thread thread_;
};

}  // namespace qozel_test

#endif
