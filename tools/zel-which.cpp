// zel-which ROOT
// Asks the server on the instance's configured HTTP address which instance
// root it serves.
#include <sstream>
#include <typeinfo>

#include <boost/asio/io_service.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/optional.hpp>

#include <tav/config/server_settings.hpp>
#include <tav/instance/Controller.hpp>

#include "common.hpp"

int main(int argc, char** argv) {
    zel::tool t("zel-which", "ROOT",
                "Asks the server that answers on the HTTP address configured for the instance\n"
                "at ROOT which instance root it serves, and prints that root.");
    t.set_epilogue("Exit codes: 0 a server answered (its root is printed), 1 failed (for example\n"
                   "no HTTP address is configured), 2 usage error, 3 no server answers.\n");
    if (auto done = t.parse(argc, argv)) return *done;

    return t.run(1, [&]() {
        boost::asio::io_service io;
        const auto controller = t.open_instance(io);
        tav::instance::Controller& c = *controller;
        const auto lock = c.acquire_exclusive_shared_lock();
        std::ostringstream address;
        if (c.settings().http()) {
            address << " at "
                    << tav::config::http_endpoint(c.settings().http()->host(), c.settings().http()->port());
        }
        boost::optional<tav::util::upath> root;
        try {
            root = c.which();
        } catch (const boost::bad_lexical_cast& e) {
            // The library reports an empty body as a failed conversion of the
            // response buffer.
            if (e.source_type() != typeid(boost::asio::streambuf)) throw;
            zel::err_line("The server on the instance's HTTP address" + address.str() +
                          " answered with an empty instance root.\n"
                          "Check that the HTTP address in the instance's configuration is its server's.");
            return 1;
        }
        if (!root) {
            zel::err_line("No server answers on the instance's HTTP address" + address.str() + ".");
            return 3;
        }
        zel::out_line(root->utf8());
        return 0;
    });
}
