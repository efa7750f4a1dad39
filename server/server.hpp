// The network side of the stand-in server: the control socket (TCP on
// 127.0.0.1, a port the system picks), the HTTP address that answers
// GET /control/instance_root, and the local sockets in the socket folder.
// Everything runs on one thread in one io_context.
//
// Thread rules: one thread runs the io_context and calls these members.
#ifndef ZEL_STANDIN_SERVER_HPP
#define ZEL_STANDIN_SERVER_HPP

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/optional.hpp>

#include "protocol.hpp"

namespace standin {

// Writes one line to the server's log (standard output).
void log_line(const std::string& text);

class server {
public:
    server(boost::asio::io_context& io, protocol& proto);
    ~server();

    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Listens on 127.0.0.1 with a port the system picks; returns the endpoint.
    boost::asio::ip::tcp::endpoint listen_control();

    // Listens for HTTP on `host` (empty: every IPv4 address; brackets
    // around an IPv6 literal are removed) and `port`.
    boost::asio::ip::tcp::endpoint listen_http(const std::string& host, unsigned short port);

    // Listens on a local socket at `path` (removed first when a stale file
    // is there).
    void listen_local(const std::string& path);

    // Starts accepting on everything listened on.
    void start();

    // Called after the stop reply went out, or on SIGTERM: ends the
    // io_context's run.
    void request_stop();

    // Closes every listening socket (the local socket files stay on disk;
    // the caller removes them).
    void close_all();

    void set_instance_root(const std::string& root) { instance_root_ = root; }
    const std::string& instance_root() const { return instance_root_; }
    protocol& proto() { return proto_; }
    boost::asio::io_context& io() { return io_; }

private:
    void accept_control();
    void accept_http();
    void accept_local(std::size_t index);

    boost::asio::io_context& io_;
    protocol& proto_;
    std::string instance_root_;
    boost::asio::ip::tcp::acceptor control_;
    boost::optional<boost::asio::ip::tcp::acceptor> http_;
    std::vector<std::unique_ptr<boost::asio::local::stream_protocol::acceptor>> locals_;
};

}  // namespace standin

#endif
