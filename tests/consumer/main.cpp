// Uses the installed interface: the version, the error category, and a
// library exception caught by type across the library boundary.
#include <iostream>
#include <sstream>

#include <tav/instance.hpp>

int main() {
    namespace ti = tav::instance;
    if (ti::version() != ti::VersionNumber(1, 1, 0)) return 1;
    if (ti::error_code::instance_version_invalid().message() !=
        "the instance version file does not contain a valid version number")
        return 2;
    ti::VersionNumber v;
    std::ostringstream why;
    if (!ti::read_instance_version(ti::upath(std::string("/nonexistent-qozel-root")), v, why)) return 3;
    try {
        boost::asio::io_service io;
        ti::Controller c(io, ti::upath(std::string("/nonexistent-qozel-root")), nullptr);
        return 4;
    } catch (const std::exception& e) {
        std::cout << "consumer ok: " << libqozel_instance_version << " (" << e.what() << ")\n";
    }
    return 0;
}
