// Fuzzes the instance version file reader with the bytes as .zel_version:
// it must return a code of its category and leave the version untouched on
// failure.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <tav/instance/error_code.hpp>
#include <tav/instance/instance_files.hpp>

namespace {

// One folder for the whole run, removed at exit.
struct scratch {
    std::string dir;
    scratch() {
        char tmpl[] = "/tmp/qozel-fuzz-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        dir = tmpl;
    }
    ~scratch() {
        ::unlink((dir + "/.zel_version").c_str());
        ::rmdir(dir.c_str());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static scratch s;
    {
        std::ofstream out(s.dir + "/.zel_version", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    tav::instance::VersionNumber v(7, 7, 7);
    std::ostringstream why;
    const auto ec = tav::instance::read_instance_version(tav::util::upath(s.dir), v, why);
    if (ec && &ec.category() != &tav::instance::error_code::get_category()) std::abort();
    if (ec && v != tav::instance::VersionNumber(7, 7, 7)) std::abort();
    if (!ec && !why.str().empty()) std::abort();
    return 0;
}
