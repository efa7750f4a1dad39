// Uses the installed interface as a program outside the project would: the
// version, the error category, a library exception caught by type across the
// library boundary, error codes made inside the library compared with asio's
// own constants, which() against loopback HTTP peers that are not the
// instance's server, and ping and wait_for_exit taken by address.
//
// Prints one line per failed check and exits non-zero when any failed.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>

#include <boost/asio/error.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>

#include <tav/instance.hpp>
#include <tav/util/process.hpp>

namespace {

namespace ti = tav::instance;
using boost::asio::ip::tcp;

int failures = 0;

void check(bool ok, const std::string& what) {
    if (ok) return;
    ++failures;
    std::cout << "FAILED: " << what << "\n";
}

// Whether `code` is `expected`, by value and by the very category object.
void check_code(const boost::system::error_code& code, const boost::system::error_code& expected,
                const std::string& what) {
    std::ostringstream seen;
    seen << code << " (expected " << expected << ")";
    check(code == expected, what + ": " + seen.str() + " compares equal");
    check(&code.category() == &expected.category(), what + ": " + seen.str() + " has the same category object");
}

// A legacy instance in a fresh temporary folder, removed at the end.
class instance_folder {
public:
    explicit instance_folder(const std::string& config) {
        char name[] = "/tmp/qozel-consumer-XXXXXX";
        if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = name;
        std::ofstream(root_ + "/.zel_version") << "1.0\n";
        ::mkdir((root_ + "/config").c_str(), 0700);
        std::ofstream(root_ + "/config/main_config") << config;
    }
    ~instance_folder() {
        const std::string command = "rm -rf '" + root_ + "'";
        if (std::system(command.c_str()) != 0) std::cout << "could not remove " << root_ << "\n";
    }
    ti::upath path() const { return ti::upath(root_); }

private:
    std::string root_;
};

// A Controller connected to a loopback peer that closes at once: both waits
// fail with asio's end-of-file code.
void end_of_file_from_a_closing_peer() {
    instance_folder folder("");
    boost::asio::io_service io;
    ti::Controller c(io, folder.path(), nullptr);
    for (const bool timed : {true, false}) {
        tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        c.control_endpoint = acceptor.local_endpoint();
        c.connect();  // completes through the listen backlog
        tcp::socket peer(io);
        acceptor.accept(peer);
        peer.close();
        try {
            if (timed) {
                c.timed_wait_for_reply(boost::posix_time::seconds(30));
            } else {
                c.wait_for_reply();
            }
            check(false, "a wait on a closed connection failed");
        } catch (const ti::reply_read_error& e) {
            check(timed, "the untimed wait throws reply_read_error");
            const boost::system::error_code* code = boost::get_error_info<ti::root_error_code>(e);
            check(code != nullptr, "reply_read_error carries root_error_code");
            if (code != nullptr) check_code(*code, boost::asio::error::eof, "timed wait");
        } catch (const boost::system::system_error& e) {
            check(!timed, "the timed wait throws a system error");
            check_code(e.code(), boost::asio::error::eof, "untimed wait");
        }
        c.disconnect();
    }
}

// A connection refused by a loopback port where nothing listens.
void refused_connection() {
    instance_folder folder("");
    boost::asio::io_service io;
    ti::Controller c(io, folder.path(), nullptr);
    {
        tcp::acceptor closed(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        c.control_endpoint = closed.local_endpoint();
    }
    boost::system::error_code ec;
    c.connect(ec);
    check_code(ec, boost::asio::error::connection_refused, "refused connect");
}

// A host under the reserved .invalid domain resolves nowhere.
void unresolvable_host() {
    instance_folder folder("--http qozel-consumer.invalid:8080\n");
    boost::asio::io_service io;
    ti::Controller c(io, folder.path(), nullptr);
    try {
        c.which();
        check(false, "which() with an unresolvable host failed");
    } catch (const boost::system::system_error& e) {
        check_code(e.code(), boost::asio::error::host_not_found, "unresolvable host");
    }
}

// Serves one connection on a loopback port: reads the request up to its
// empty line, answers `response` and closes.
class one_response_server {
public:
    explicit one_response_server(std::string response)
        : acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          response_(std::move(response)),
          done_(std::async(std::launch::async, [this] { serve(); })) {}
    ~one_response_server() {
        if (done_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            std::cout << "the HTTP peer did not finish\n";
            std::_Exit(3);
        }
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    void serve() {
        try {
            tcp::socket peer(io_);
            acceptor_.accept(peer);
            boost::asio::streambuf request;
            boost::asio::read_until(peer, request, "\r\n\r\n");
            boost::asio::write(peer, boost::asio::buffer(response_));
            peer.shutdown(tcp::socket::shutdown_both);
        } catch (const std::exception& e) {
            std::cout << "HTTP peer: " << e.what() << "\n";
        }
    }

    boost::asio::io_service io_;
    tcp::acceptor acceptor_;
    const std::string response_;
    std::future<void> done_;
};

// What which() makes of one response, as a comparable text.
std::string which_outcome(const std::string& response) {
    one_response_server server(response);
    instance_folder folder("--http 127.0.0.1:" + std::to_string(server.port()) + "\n");
    boost::asio::io_service io;
    ti::Controller c(io, folder.path(), nullptr);
    try {
        const boost::optional<ti::upath> root = c.which();
        return root ? "path " + root->utf8() : "none";
    } catch (const boost::bad_lexical_cast&) {
        return "bad_lexical_cast";
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error ") + e.what();
    }
}

void which_takes_only_an_answer() {
    const std::string refused = "runtime_error tav-which failed because the HTTP response ";
    const struct {
        std::string response;
        std::string outcome;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/abcd", "path /abcd"},
        {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n/abcd", "path /abcd"},
        {"HTTP/1.0 404 File not found\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\n<html/>\r\n",
         refused + "is not a success: \"HTTP/1.0 404 File not found\""},
        {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\noops!",
         refused + "is not a success: \"HTTP/1.1 500 Internal Server Error\""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\n/abcd",
         refused + "has Content-Length headers that disagree: 2 and 5"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "bad_lexical_cast"},
    };
    for (const auto& one : cases) {
        const std::string got = which_outcome(one.response);
        check(got == one.outcome, "which() on " + one.response.substr(0, 24) + "...: got \"" + got +
                                      "\", expected \"" + one.outcome + "\"");
    }
}

// ping and wait_for_exit taken by address, as a caller stores or binds them:
// each names exactly one function, of the interface's type, or this program
// does not compile.
void functions_taken_by_address() {
    constexpr auto ping = &ti::Controller::ping;
    static_assert(std::is_same<decltype(ping),
                               boost::tuple<bool, boost::optional<std::string>> (ti::Controller::*const)()>::value,
                  "&Controller::ping is ping() with no arguments");
    constexpr auto wait_for_exit = &tav::util::process::wait_for_exit;
    static_assert(std::is_same<decltype(wait_for_exit), void (*const)(const long&)>::value,
                  "&wait_for_exit is the untimed wait on one process ID");

    instance_folder folder("");
    boost::asio::io_service io;
    ti::Controller c(io, folder.path(), nullptr);
    const auto answer = (c.*ping)();
    check(!answer.get<0>() && !answer.get<1>(), "ping through its address answers not running without records");

    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    const std::function<void(const long&)> wait = wait_for_exit;
    wait(child);  // the child is gone: returns at once
}

}  // namespace

int main() {
    if (ti::version() != ti::VersionNumber(1, 1, 0)) return 1;
    if (ti::error_code::instance_version_invalid().message() !=
        "the instance version file does not contain a valid version number")
        return 2;
    ti::VersionNumber v;
    std::ostringstream why;
    if (!ti::read_instance_version(ti::upath(std::string("/nonexistent-qozel-root")), v, why)) return 3;
    std::string stopped;
    try {
        boost::asio::io_service io;
        ti::Controller c(io, ti::upath(std::string("/nonexistent-qozel-root")), nullptr);
        return 4;
    } catch (const std::exception& e) {
        stopped = e.what();
    }

    const std::function<void()> checks[] = {end_of_file_from_a_closing_peer, refused_connection,
                                            unresolvable_host, which_takes_only_an_answer,
                                            functions_taken_by_address};
    for (const auto& run : checks) {
        try {
            run();
        } catch (const std::exception& e) {
            check(false, std::string("unexpected exception: ") + e.what());
        }
    }
    if (failures != 0) {
        std::cout << failures << " consumer checks failed\n";
        return 5;
    }
    std::cout << "consumer ok: " << libqozel_instance_version << " (" << stopped << ")\n";
    return 0;
}
