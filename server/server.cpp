#include "server.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace standin {
namespace asio = boost::asio;
using asio::ip::tcp;

void log_line(const std::string& text) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::cout << stamp << " zel_master_app[" << ::getpid() << "]: " << text << std::endl;
}

namespace {

// A command line longer than this closes the connection.
constexpr std::size_t max_line = 64 * 1024;
// A request head longer than this closes the HTTP connection.
constexpr std::size_t max_http_head = 16 * 1024;

// One control connection: reads command lines and carries out the
// protocol's decisions.
class control_connection : public std::enable_shared_from_this<control_connection> {
public:
    control_connection(server& srv, tcp::socket socket)
        : srv_(srv), socket_(std::move(socket)), buffer_(max_line) {}

    void start() { read_line(); }

private:
    void read_line() {
        auto self = shared_from_this();
        asio::async_read_until(socket_, buffer_, '\n',
                               [self](const boost::system::error_code& ec, std::size_t n) {
                                   self->on_line(ec, n);
                               });
    }

    void on_line(const boost::system::error_code& ec, std::size_t n) {
        if (ec) return;  // peer closed, or a line beyond the limit: drop the connection
        std::string line(asio::buffers_begin(buffer_.data()),
                         asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(n - 1));
        buffer_.consume(n);
        const decision d = srv_.proto().handle(line);
        if (line != "close") log_line("command: " + line);
        switch (d.action) {
        case decision::ignore:
            read_line();
            return;
        case decision::close: {
            boost::system::error_code ignored;
            socket_.shutdown(tcp::socket::shutdown_both, ignored);
            socket_.close(ignored);
            return;
        }
        default:
            break;
        }
        reply_ = d.bytes;
        auto self = shared_from_this();
        const auto action = d.action;
        asio::async_write(socket_, asio::buffer(reply_),
                          [self, action](const boost::system::error_code& wec, std::size_t) {
                              if (action == decision::reply_then_crash) {
                                  // As a crash would: no cleanup, records,
                                  // sockets and children stay behind.
                                  std::fflush(stdout);
                                  ::_exit(70);
                              }
                              if (action == decision::reply_then_stop) {
                                  self->srv_.request_stop();
                                  return;
                              }
                              if (!wec) self->read_line();
                          });
    }

    server& srv_;
    tcp::socket socket_;
    asio::streambuf buffer_;
    std::string reply_;
};

// One HTTP connection: reads a request head, answers it and closes.
class http_connection : public std::enable_shared_from_this<http_connection> {
public:
    http_connection(server& srv, tcp::socket socket)
        : srv_(srv), socket_(std::move(socket)), buffer_(max_http_head) {}

    void start() {
        auto self = shared_from_this();
        asio::async_read_until(socket_, buffer_, "\r\n\r\n",
                               [self](const boost::system::error_code& ec, std::size_t n) {
                                   self->on_head(ec, n);
                               });
    }

private:
    void on_head(const boost::system::error_code& ec, std::size_t n) {
        if (ec) return;
        const std::string head(asio::buffers_begin(buffer_.data()),
                               asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(n));
        const std::string request_line = head.substr(0, head.find("\r\n"));
        std::string status = "404 Not Found";
        std::string body = "not found\n";
        const std::string prefix = "GET /control/instance_root ";
        if (request_line.compare(0, prefix.size(), prefix) == 0) {
            status = "200 OK";
            body = srv_.instance_root();
        }
        log_line("http: " + request_line + " -> " + status);
        response_ = "HTTP/1.1 " + status +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(response_),
                          [self](const boost::system::error_code&, std::size_t) {
                              boost::system::error_code ignored;
                              self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
                              self->socket_.close(ignored);
                          });
    }

    server& srv_;
    tcp::socket socket_;
    asio::streambuf buffer_;
    std::string response_;
};

}  // namespace

server::server(asio::io_context& io, protocol& proto) : io_(io), proto_(proto), control_(io) {}

server::~server() { close_all(); }

tcp::endpoint server::listen_control() {
    const tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    control_.open(ep.protocol());
    control_.bind(ep);
    control_.listen();
    return control_.local_endpoint();
}

tcp::endpoint server::listen_http(const std::string& host_text, unsigned short port) {
    std::string host = host_text;
    while (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    tcp::endpoint ep(asio::ip::address_v4::any(), port);
    if (!host.empty()) {
        tcp::resolver resolver(io_);
        const auto results = resolver.resolve(host, std::to_string(port),
                                              tcp::resolver::numeric_service);
        if (results.empty()) throw std::runtime_error("no address for the HTTP host " + host);
        ep = results.begin()->endpoint();
    }
    http_.emplace(io_);
    http_->open(ep.protocol());
    http_->set_option(tcp::acceptor::reuse_address(true));
    http_->bind(ep);
    http_->listen();
    return http_->local_endpoint();
}

void server::listen_local(const std::string& path) {
    ::unlink(path.c_str());  // a stale file of an earlier process with this PID
    auto acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(io_);
    const asio::local::stream_protocol::endpoint ep(path);
    acceptor->open(ep.protocol());
    acceptor->bind(ep);
    acceptor->listen();
    locals_.push_back(std::move(acceptor));
}

void server::start() {
    accept_control();
    if (http_) accept_http();
    for (std::size_t i = 0; i < locals_.size(); ++i) accept_local(i);
}

void server::accept_control() {
    control_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) {
            proto_.connection_opened();
            std::make_shared<control_connection>(*this, std::move(socket))->start();
        }
        accept_control();
    });
}

void server::accept_http() {
    http_->async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) std::make_shared<http_connection>(*this, std::move(socket))->start();
        accept_http();
    });
}

void server::accept_local(std::size_t index) {
    locals_[index]->async_accept(
        [this, index](const boost::system::error_code& ec,
                      asio::local::stream_protocol::socket socket) {
            if (ec == asio::error::operation_aborted) return;
            // The stand-in has nothing to say on its local sockets; a peer
            // is accepted and let go.
            boost::system::error_code ignored;
            socket.close(ignored);
            accept_local(index);
        });
}

void server::request_stop() { io_.stop(); }

void server::close_all() {
    boost::system::error_code ignored;
    control_.close(ignored);
    if (http_) http_->close(ignored);
    for (auto& a : locals_) a->close(ignored);
}

}  // namespace standin
