// Prints the format version of an instance folder, or the library's error.
//   read_version ROOT
#include <iostream>
#include <sstream>

#include <tav/instance.hpp>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: read_version INSTANCE_ROOT\n";
        return 2;
    }
    tav::instance::VersionNumber version;
    std::ostringstream why;
    const auto ec = tav::instance::read_instance_version(tav::instance::upath(std::string(argv[1])),
                                                         version, why);
    if (ec) {
        std::cerr << why.str() << ": " << ec.message() << "\n";
        return 1;
    }
    std::cout << version << "\n";
    return 0;
}
