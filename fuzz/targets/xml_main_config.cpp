// Fuzzes the XML main configuration reader with the bytes as the file
// config/main_config of an instance: it returns an argument list that
// begins with an option name, or throws std::runtime_error; nothing else
// escapes, nothing crashes, and memory stays within the reader's budget.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <string>

#include <tav/instance/main_config.hpp>

#include "scratch_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const qozel_fuzz::scratch_dir dir;
    dir.write("config/main_config", data, size);
    try {
        const std::deque<std::u16string> arguments = tav::instance::read_xml_main_config(tav::util::upath(dir.str()));
        if (!arguments.empty() && arguments.front().compare(0, 2, u"--") != 0) std::abort();
    } catch (const std::runtime_error&) {
        // Every failure to open or parse is reported this way.
    }
    return 0;
}
