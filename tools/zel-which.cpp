// zel-which ROOT
// Asks the server on the instance's configured HTTP address which instance
// root it serves.
#include <sys/stat.h>

#include <sstream>

#include <boost/asio/io_service.hpp>

#include <tav/config/server_settings.hpp>
#include <tav/instance/Controller.hpp>

#include "common.hpp"

namespace {

// The exit code when the server on the address serves another instance.
constexpr int serves_another = 4;

// Whether two paths name the same folder.
bool same_folder(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

int main(int argc, char** argv) {
    zel::tool t("zel-which", "ROOT",
                "Asks the server that answers on the HTTP address configured for the instance\n"
                "at ROOT which instance root it serves, and prints that root.");
    t.set_epilogue("Exit codes: 0 a server answered (its root is printed), 1 failed (for example\n"
                   "no HTTP address is configured), 2 usage error, 3 no server answers,\n"
                   "4 the server that answers serves another instance.\n");
    if (auto done = t.parse(argc, argv)) return *done;

    return t.run(1, [&]() {
        boost::asio::io_service io;
        const auto controller = t.open_instance(io);
        tav::instance::Controller& c = *controller;
        const auto lock = c.acquire_exclusive_shared_lock();
        const auto root = c.which();
        std::ostringstream address;
        if (c.settings().http()) {
            address << tav::config::http_endpoint(c.settings().http()->host(), c.settings().http()->port());
        }
        if (!root) {
            zel::err_line("No server answers on the instance's HTTP address" +
                          (address.str().empty() ? std::string() : " at " + address.str()) + ".");
            return 3;
        }
        if (!same_folder(root->native(), t.root().native())) {
            zel::err_line("The server on " + address.str() + " serves another instance: " + root->utf8() +
                          "\nStop that instance, or give this one another HTTP address.");
            return serves_another;
        }
        zel::out_line(root->utf8());
        return 0;
    });
}
