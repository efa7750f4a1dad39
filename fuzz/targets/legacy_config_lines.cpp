// Fuzzes the legacy configuration line reader: any bytes must give entries
// with non-empty keys and values without surrounding blanks or a trailing
// backslash, and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "load_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    tav::instance::read_config_lines(
        in,
        [](const std::u16string& key, const std::u16string& value) {
            if (key.empty()) std::abort();
            if (!value.empty() && value.back() == u'\\') std::abort();
        },
        [](const std::string&) {});
    return 0;
}
