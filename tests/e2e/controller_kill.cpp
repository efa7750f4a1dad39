// controller_kill ROOT: what a program outside the project does to end an
// instance through the installed interface alone: binds a Controller to ROOT
// and calls kill(). Prints one line with the outcome; exits 0 when kill()
// returned, 1 when it threw, 2 for a usage error.
#include <exception>
#include <iostream>
#include <string>

#include <boost/asio/io_service.hpp>

#include <tav/instance.hpp>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: controller_kill ROOT\n";
        return 2;
    }
    try {
        boost::asio::io_service io;
        tav::instance::Controller c(io, tav::instance::upath(std::string(argv[1])), nullptr);
        c.kill();
    } catch (const std::exception& e) {
        std::cout << "kill failed: " << e.what() << "\n";
        return 1;
    }
    std::cout << "kill returned\n";
    return 0;
}
