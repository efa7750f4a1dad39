// A scriptable line server on 127.0.0.1 that plays the server's side of the
// control socket in tests. It runs on a thread of its own, accepts any
// number of connections one after another, records every byte it receives,
// and answers each received command line but "close" with the next
// scripted action (no action left: no answer). Every wait is bounded; the
// destructor stops and joins the thread.
#ifndef QOZEL_TESTS_SUPPORT_SCRIPT_SERVER_HPP
#define QOZEL_TESTS_SUPPORT_SCRIPT_SERVER_HPP

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qozel_test {

// What the server does when a command line arrives.
struct Action {
    enum Kind {
        reply,           // send the pieces (one piece: one write), `gap` apart, after `delay`
        never_reply,     // say nothing, keep the connection open
        close,           // close the connection without answering
        flood,           // send bytes without a line feed until `flood_bytes` or the peer goes
    };
    Kind kind = reply;
    std::vector<std::string> pieces;
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds gap{0};
    std::size_t flood_bytes = 0;

    // One write of `text` (two lines in it arrive in one segment).
    static Action text(const std::string& text) {
        Action a;
        a.pieces = {text};
        return a;
    }
    // `text` after `delay`.
    static Action late(const std::string& text, std::chrono::milliseconds delay) {
        Action a = Action::text(text);
        a.delay = delay;
        return a;
    }
    // Each piece a write of its own, `gap` apart.
    static Action in_pieces(std::vector<std::string> pieces, std::chrono::milliseconds gap) {
        Action a;
        a.pieces = std::move(pieces);
        a.gap = gap;
        return a;
    }
    static Action silent() {
        Action a;
        a.kind = never_reply;
        return a;
    }
    static Action hang_up() {
        Action a;
        a.kind = close;
        return a;
    }
    static Action flood_without_line_feed(std::size_t bytes) {
        Action a;
        a.kind = flood;
        a.flood_bytes = bytes;
        return a;
    }
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
inline unsigned short unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot find an unused port");
    ::close(fd);
    return ntohs(addr.sin_port);
}

class ScriptServer {
public:
    ScriptServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 8) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ::close(listen_fd_);
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~ScriptServer() {
        stop_ = true;
        thread_.join();
        if (client_fd_ >= 0) ::close(client_fd_);
        ::close(listen_fd_);
    }

    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    unsigned short port() const { return port_; }

    // Queues the answer to the next command line not yet answered.
    void then(Action action) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_.push_back(std::move(action));
    }

    // Everything received so far, over all connections.
    std::string received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

    // How many connections were accepted so far.
    int connections() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_;
    }

    // Waits up to `timeout` until `done(received, peer_closed)` holds;
    // returns whether it did. `peer_closed` tells whether the current
    // connection has been closed by the client.
    bool wait_until(const std::function<bool(const std::string&, bool)>& done,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(received_, peer_closed_); });
    }

    // Waits until `n` connections have been accepted.
    bool wait_connections(int n, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return connections_ >= n; });
    }

    // Waits until the client has closed its connection.
    bool wait_peer_closed(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const {
        return wait_until([](const std::string&, bool closed) { return closed; }, timeout);
    }

private:
    void run() {
        std::string line;
        while (!stop_) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {client_fd_, POLLIN, 0}};
            const int n = ::poll(fds, client_fd_ >= 0 ? 2 : 1, 10);
            if (n <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    // One client at a time: a new connection replaces the old.
                    if (client_fd_ >= 0) ::close(client_fd_);
                    client_fd_ = fd;
                    line.clear();
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++connections_;
                    peer_closed_ = false;
                    changed_.notify_all();
                }
                continue;
            }
            if (client_fd_ < 0 || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t got = ::recv(client_fd_, buf, sizeof buf, 0);
            if (got <= 0) {
                drop_client();
                continue;
            }
            std::vector<std::string> lines;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.append(buf, static_cast<std::size_t>(got));
                changed_.notify_all();
            }
            for (ssize_t i = 0; i < got; ++i) {
                line += buf[i];
                if (buf[i] == '\n') {
                    // The close command gets no answer, so it takes no action
                    // meant for the next command.
                    if (line != "close\n") lines.push_back(line);
                    line.clear();
                }
            }
            for (std::size_t i = 0; i < lines.size() && client_fd_ >= 0; ++i) answer();
        }
    }

    void drop_client() {
        ::close(client_fd_);
        client_fd_ = -1;
        std::lock_guard<std::mutex> lock(mutex_);
        peer_closed_ = true;
        changed_.notify_all();
    }

    // Sleeps in short steps so that stopping is never held up for long.
    bool pause(std::chrono::milliseconds d) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (!stop_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return !stop_;
    }

    // Writes all of `data`, giving up when the peer goes or the server stops.
    bool send_all(const char* data, std::size_t size) {
        while (size > 0 && !stop_) {
            pollfd out = {client_fd_, POLLOUT, 0};
            if (::poll(&out, 1, 10) <= 0) continue;
            const ssize_t put = ::send(client_fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (put < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                return false;
            }
            data += put;
            size -= static_cast<std::size_t>(put);
        }
        return size == 0;
    }

    void answer() {
        Action action;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (script_.empty()) return;
            action = script_.front();
            script_.pop_front();
        }
        switch (action.kind) {
        case Action::never_reply:
            return;
        case Action::close:
            drop_client();
            return;
        case Action::flood: {
            const std::string chunk(64 * 1024, 'x');
            for (std::size_t sent = 0; sent < action.flood_bytes; sent += chunk.size())
                if (!send_all(chunk.data(), chunk.size())) return;
            return;
        }
        case Action::reply:
            if (!pause(action.delay)) return;
            for (std::size_t i = 0; i < action.pieces.size(); ++i) {
                if (i > 0 && !pause(action.gap)) return;
                if (!send_all(action.pieces[i].data(), action.pieces[i].size())) return;
            }
            return;
        }
    }

    int listen_fd_ = -1;
    int client_fd_ = -1;  // used by the server thread only
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Action> script_;
    std::string received_;
    int connections_ = 0;
    bool peer_closed_ = false;
    std::thread thread_;
};

}  // namespace qozel_test

#endif
