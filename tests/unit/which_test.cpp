// Controller::which against a scripted loopback responder and against a
// real HTTP server (Python's http.server).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <tav/i18n/convert.hpp>
#include <tav/instance/Controller.hpp>
#include <tav/instance/exceptions.hpp>

#include "support/fixtures.hpp"
#include "support/http_responder.hpp"
#include "support/instance_fixture.hpp"

namespace {

using qozel_test::HttpResponder;
using qozel_test::InstanceDir;
using tav::instance::Controller;
using namespace std::chrono_literals;

// An instance whose main configuration holds `lines`, and its Controller.
struct Instance {
    explicit Instance(const std::vector<std::string>& lines) : dir(lines), controller(io, dir.upath(), nullptr) {}
    boost::asio::io_service io;
    InstanceDir dir;
    Controller controller;
};

std::string http_line(unsigned short port) { return "--http 127.0.0.1:" + std::to_string(port); }

// What which() came to, as one comparable text.
std::string outcome(Controller& c) {
    try {
        const boost::optional<tav::util::upath> root = c.which();
        return root ? "path:" + root->utf8() : "none";
    } catch (const tav::instance::which_content_length_header_missing_error& e) {
        return std::string("missing:") + e.what();
    } catch (const boost::system::system_error& e) {
        return std::string("system_error:") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error:") + e.what();
    } catch (const boost::bad_lexical_cast&) {
        return "bad_lexical_cast";
    }
}

const std::string status = "HTTP/1.1 200 OK\r\n";
const std::string root15 = "/srv/instance/a";  // 15 bytes

TEST(Which, ResponsesFromScriptedServer) {
    using Chunks = std::vector<HttpResponder::Chunk>;
    const std::string mib_path = "/" + std::string(1024 * 1024 - 1, 'a');
    const std::string endless_line = status + "X-Junk: " + std::string(70 * 1024, 'j');
    std::string many_lines = status;
    while (many_lines.size() < 70 * 1024) many_lines += "X-Filler: 0123456789abcdef\r\n";
    const std::string invalid = "runtime_error:tav-which failed because the HTTP response has an invalid Content-Length: ";
    const std::string too_long = "runtime_error:tav-which failed because the HTTP response headers are longer than 65536 bytes";
    const std::string not_success =
        "runtime_error:tav-which failed because the HTTP response is not a success: \"";
    const std::string disagree =
        "runtime_error:tav-which failed because the HTTP response has Content-Length headers that disagree: ";
    const std::string missing = "missing:tav-which failed because the HTTP response was missing the Content-Length header";

    struct Case {
        const char* name;
        Chunks chunks;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"one segment", {{status + "Content-Length: 15\r\n\r\n" + root15}}, "path:" + root15},
        {"body in a later segment", {{status + "Content-Length: 15\r\n\r\n"}, {root15, 100ms}}, "path:" + root15},
        {"header line split across segments",
         {{status + "Content-Le"}, {"ngth: 15\r\n\r\n/srv/in", 50ms}, {"stance/a", 50ms}},
         "path:" + root15},
        {"Content-Length repeated with one value",
         {{status + "Content-Length: 15\r\nServer: x\r\nContent-Length:  15\r\n\r\n" + root15}},
         "path:" + root15},
        {"Content-Length lines that disagree",
         {{status + "Content-Length: 3\r\nServer: x\r\nContent-Length: 15\r\n\r\n" + root15}},
         disagree + "3 and 15"},
        {"HTTP/1.0 success", {{"HTTP/1.0 200 OK\r\nContent-Length: 15\r\n\r\n" + root15}}, "path:" + root15},
        {"success without a reason", {{"HTTP/1.1 200\r\nContent-Length: 15\r\n\r\n" + root15}}, "path:" + root15},
        {"not found", {{"HTTP/1.1 404 Not Found\r\nContent-Length: 15\r\n\r\n" + root15}},
         not_success + "HTTP/1.1 404 Not Found\""},
        {"server error", {{"HTTP/1.0 500 Internal Server Error\r\nContent-Length: 5\r\n\r\noops!"}},
         not_success + "HTTP/1.0 500 Internal Server Error\""},
        {"not found without Content-Length", {{"HTTP/1.1 404 Not Found\r\nServer: x\r\n\r\n<html/>"}}, missing},
        {"not found with Content-Length lines that disagree",
         {{"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nContent-Length: 7\r\n\r\n<html/>"}},
         disagree + "3 and 7"},
        {"a status that only begins with 200", {{"HTTP/1.1 2000 OK\r\nContent-Length: 15\r\n\r\n" + root15}},
         not_success + "HTTP/1.1 2000 OK\""},
        {"another protocol", {{"HTTP/2 200\r\nContent-Length: 15\r\n\r\n" + root15}},
         not_success + "HTTP/2 200\""},
        {"no status line", {{"Content-Length: 15\r\n\r\n" + root15}}, not_success + "Content-Length: 15\""},
        {"a long status line, quoted in part and without control characters",
         {{"HTTP/1.1 302 \x1b[2J" + std::string(300, 'x') + "\r\nContent-Length: 15\r\n\r\n" + root15}},
         not_success + "HTTP/1.1 302 ?[2J" + std::string(200 - 17, 'x') + "\""},
        {"UTF-8 body", {{status + "Content-Length: 10\r\n\r\n/srv/caf\xc3\xa9"}}, "path:/srv/caf\xc3\xa9"},
        {"body of exactly 1 MiB", {{status + "Content-Length: 1048576\r\n\r\n"}, {mib_path}}, "path:" + mib_path},
        // Field names are compared without regard to case.
        {"lower-case header name", {{status + "content-length: 15\r\n\r\n" + root15}}, "path:" + root15},
        {"mixed-case header names that disagree",
         {{status + "CONTENT-LENGTH: 3\r\ncontent-Length: 15\r\n\r\n" + root15}}, disagree + "3 and 15"},
        {"a name that only begins like Content-Length",
         {{status + "Content-Lengthy: 15\r\n\r\n" + root15}}, missing},
        // The body is framed by its length alone.
        {"Transfer-Encoding", {{status + "Transfer-Encoding: chunked\r\nContent-Length: 15\r\n\r\n" + root15}},
         "runtime_error:tav-which failed because the HTTP response has a Transfer-Encoding header (\"chunked\"); "
         "its body must be framed by Content-Length alone"},
        {"transfer-encoding in lower case after the length",
         {{status + "Content-Length: 15\r\ntransfer-encoding: gzip\r\n\r\n" + root15}},
         "runtime_error:tav-which failed because the HTTP response has a Transfer-Encoding header (\"gzip\"); "
         "its body must be framed by Content-Length alone"},
        {"no Content-Length", {{status + "\r\n" + root15}}, missing},
        {"value not a number", {{status + "Content-Length: 1five\r\n\r\n" + root15}}, "bad_lexical_cast"},
        {"empty body", {{status + "Content-Length: 0\r\n\r\n"}}, "bad_lexical_cast"},
        {"negative", {{status + "Content-Length: -5\r\n\r\n" + root15}}, invalid + "-5 (negative)"},
        {"smaller than the body already received",
         {{status + "Content-Length: 4\r\n\r\n" + root15}},
         invalid + "4 (fewer than the 15 body bytes received)"},
        {"above 1 MiB",
         {{status + "Content-Length: 1048577\r\n\r\n" + root15}},
         invalid + "1048577 (more than 1048576 bytes)"},
        {"closed before the headers end", {{status + "Content-Length: 15\r\n"}}, "system_error:read_until: End of file"},
        {"closed before the body is complete",
         {{status + "Content-Length: 15\r\n\r\n/srv"}},
         "system_error:read: End of file"},
        {"one header line without end", {{endless_line}}, too_long},
        {"endless short header lines", {{many_lines}}, too_long},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HttpResponder responder(k.chunks);
        Instance instance({http_line(responder.port())});
        EXPECT_EQ(k.expected, outcome(instance.controller));
        responder.wait_finished();
        EXPECT_TRUE(responder.peer_closed()) << "the connection was left open";
    }
}

TEST(Which, SendsExactlyTheRequestLineAndHostHeader) {
    HttpResponder configured_host({{status + "Content-Length: 15\r\n\r\n" + root15}});
    {
        Instance instance({http_line(configured_host.port())});
        EXPECT_EQ("path:" + root15, outcome(instance.controller));
    }
    configured_host.wait_finished();
    EXPECT_EQ("GET /control/instance_root HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(configured_host.port()) +
                  "\r\n\r\n",
              configured_host.request());

    // With only a port configured, the IPv4 loopback address is asked, so a
    // server that listens on IPv4 only is found.
    HttpResponder port_only({{status + "Content-Length: 15\r\n\r\n" + root15}});
    {
        Instance instance({"--http :" + std::to_string(port_only.port())});
        EXPECT_EQ("path:" + root15, outcome(instance.controller));
    }
    port_only.wait_finished();
    EXPECT_EQ("GET /control/instance_root HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_only.port()) +
                  "\r\n\r\n",
              port_only.request());

    // An IPv6 literal in brackets is connected to without them and sent
    // with them, as configured.
    HttpResponder v6({{status + "Content-Length: 15\r\n\r\n" + root15}}, true);
    {
        Instance instance({"--http [::1]:" + std::to_string(v6.port())});
        EXPECT_EQ("path:" + root15, outcome(instance.controller));
    }
    v6.wait_finished();
    EXPECT_EQ("GET /control/instance_root HTTP/1.1\r\nHost: [::1]:" + std::to_string(v6.port()) + "\r\n\r\n",
              v6.request());
}

TEST(Which, NoServerOrNoAddress) {
    {
        Instance instance({"--http 127.0.0.1:0"});
        EXPECT_EQ("none", outcome(instance.controller));
    }
    {
        // A bound socket that does not listen refuses connections.
        unsigned short port = 0;
        qozel_test::Fd refusing(qozel_test::bound_loopback_socket(false, port));
        Instance instance({http_line(port)});
        EXPECT_EQ("none", outcome(instance.controller));
    }
    {
        Instance instance({});
        EXPECT_THROW_MSG(instance.controller.which(), tav::instance::no_http_address_configured_error,
                         "No HTTP address is configured for this instance, but the requested operation "
                         "requires one");
    }
}

// Python's http.server on 127.0.0.1, answering the instance root path with
// its Content-Length; it prints its port once it listens. Ended by its PID.
class PythonServer {
public:
    explicit PythonServer(const std::string& root) {
        static const char* const script =
            "import http.server, os, sys\n"
            "root = os.fsencode(sys.argv[1])\n"
            "class Handler(http.server.BaseHTTPRequestHandler):\n"
            "    def do_GET(self):\n"
            "        found = self.path == '/control/instance_root'\n"
            "        body = root if found else b'no such page'\n"
            "        self.send_response(200 if found else 404)\n"
            "        self.send_header('Content-Type', 'text/plain')\n"
            "        self.send_header('Content-Length', str(len(body)))\n"
            "        self.end_headers()\n"
            "        self.wfile.write(body)\n"
            "    def log_message(self, *args):\n"
            "        pass\n"
            "server = http.server.HTTPServer(('127.0.0.1', 0), Handler)\n"
            "print(server.server_address[1], flush=True)\n"
            "server.serve_forever()\n";
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execlp("python3", "python3", "-c", script, root.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        qozel_test::Fd reader(out[0]);
        // Read the port line, waiting at most 20 seconds in all.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{reader.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[64];
            const ssize_t n = ::read(reader.get(), buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        if (line.find('\n') == std::string::npos) {
            end();
            throw std::runtime_error("python3 http.server did not start (is python3 installed?)");
        }
        port_ = static_cast<unsigned short>(std::stoi(line));
    }
    ~PythonServer() { end(); }
    PythonServer(const PythonServer&) = delete;
    PythonServer& operator=(const PythonServer&) = delete;

    unsigned short port() const { return port_; }

private:
    void end() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

TEST(Which, RealHttpServerAnswersTheInstanceRoot) {
    qozel_test::TempDir scratch;
    const std::string served_root = scratch.file("inst\xc3\xa9 root");
    PythonServer server(served_root);
    Instance instance({http_line(server.port())});
    const boost::optional<tav::util::upath> root = instance.controller.which();
    ASSERT_TRUE(root);
    EXPECT_EQ(tav::i18n::utf8_to_ustring(served_root), root->ustring());
}

}  // namespace
