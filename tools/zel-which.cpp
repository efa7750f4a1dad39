// zel-which ROOT [--timeout SECONDS] [--json]
// Asks the server on the instance's configured HTTP address which instance
// root it serves.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <typeinfo>

#include <boost/asio/io_service.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/optional.hpp>
#include <boost/system/system_error.hpp>

#include <tav/instance/Controller.hpp>
#include <tav/instance/exceptions.hpp>

#include "common.hpp"

namespace {

// Whether two paths name the same folder.
bool same_folder(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The step of the exchange that a system error's context names.
std::string step_of(const std::string& context) {
    if (context == "resolve" || context == "endpoint not found") return "resolving the address";
    if (context == "write") return "sending the request";
    if (context == "read_until") return "reading the answer's headers";
    if (context == "read" || context == "read_some") return "reading the answer's body";
    return context;
}

// A system error's what() text is "CONTEXT: REASON"; the context alone.
std::string context_of(const boost::system::system_error& e) {
    const std::string text = e.what();
    const auto colon = text.find(": ");
    return colon == std::string::npos ? std::string() : text.substr(0, colon);
}

}  // namespace

int main(int argc, char** argv) {
    zel::tool t("zel-which", "ROOT [--timeout SECONDS] [--json]",
                "Asks the server that answers on the HTTP address configured for the instance\n"
                "at ROOT which instance root it serves, and prints that root.",
                "on standard error: each file read, the shared lock, the HTTP address asked (as "
                "configured and as resolved) and how long the answer took, each with the time "
                "since the start, and a last line with the exit code and the time taken");
    t.enable_json();
    double timeout = 30;
    t.options().add_options()("timeout", zel::po::value<double>(&timeout)->value_name("SECONDS")->default_value(30, ""),
                              "seconds the whole run may take (the connection and the answer); default 30");
    if (auto done = t.parse(argc, argv)) return *done;
    if (!zel::valid_timeout(timeout)) return t.usage_error("--timeout wants a number of seconds, 0 or more");

    return t.run(zel::exit_code::failed, [&]() {
        const auto deadline = zel::deadline_after(timeout);
        boost::asio::io_service io;
        const auto controller = t.open_instance(io, zel::use::read);
        tav::instance::Controller& c = *controller;
        const auto lock = t.lock_shared(c);
        const zel::instance_places p = zel::find_places(c, t.absolute_root());
        zel::add_http_values(t.values(), p);
        t.values().set("instance_root", zel::json::value());

        const double begun = t.elapsed_ms();
        t.step("asking the server on " + zel::http_text(p) + " for GET /control/instance_root");
        boost::optional<tav::util::upath> root;
        // The address as it is known: resolved, or as configured when it
        // does not resolve.
        const std::string address = p.http_resolved ? *p.http_resolved : p.http.value_or("none");
        try {
            root = c.which(zel::time_left(deadline, std::chrono::steady_clock::duration::max()));
        } catch (const tav::instance::which_connect_error& e) {
            const std::string* reason = boost::get_error_info<tav::instance::root_error_message>(e);
            zel::err_line("Cannot connect to the server on the instance's HTTP address " + address +
                          (reason ? ": " + *reason : std::string()) + ".");
            return zel::exit_code::failed;
        } catch (const boost::system::system_error& e) {
            // The network library names only the step: say where, too.
            const std::string context = context_of(e);
            zel::err_line("Asking the server on the instance's HTTP address " + address +
                          " which instance root it serves failed while " + step_of(context) +
                          (context.empty() || step_of(context) == context ? std::string() : " (" + context + ")") +
                          ": " + e.code().message() + ".");
            return zel::exit_code::failed;
        } catch (const boost::bad_lexical_cast& e) {
            // The library reports an empty body as a failed conversion of the
            // response buffer.
            if (e.source_type() != typeid(boost::asio::streambuf)) throw;
            zel::err_line("The server on the instance's HTTP address at " + zel::http_text(p) +
                          " answered with an empty instance root.\n"
                          "Check that the HTTP address in the instance's configuration is its server's.");
            return zel::exit_code::failed;
        }
        char took[32];
        std::snprintf(took, sizeof took, "%.1f ms", t.elapsed_ms() - begun);
        if (!root) {
            t.step("no server answers (" + std::string(took) + ")");
            zel::err_line("No server answers on the instance's HTTP address " + zel::http_text(p) +
                          ".\nRun \"zel-status\" to see whether the instance's server runs.");
            return zel::exit_code::not_running;
        }
        t.step("the server answered in " + std::string(took));
        t.values().set("instance_root", root->utf8());
        if (!same_folder(root->native(), t.root().native())) {
            zel::err_line("The server on " + zel::http_text(p) + " serves another instance: " + zel::terminal_text(root->utf8()) +
                          "\nStop that instance, or give this one another HTTP address.");
            return zel::exit_code::other_instance;
        }
        zel::out_line(zel::terminal_text(root->utf8()));
        return zel::exit_code::done;
    });
}
