// Fuzzes the XML main configuration reader with the bytes as the file
// config/main_config of an instance: it returns an argument list that
// begins with an option name, or throws std::runtime_error; nothing else
// escapes, nothing crashes, and memory stays within the reader's budget.
// The configuration check reads the same bytes: it fails exactly when the
// reader does, and each item it finds has a place in the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include <tav/instance/config_check.hpp>
#include <tav/instance/main_config.hpp>

#include "scratch_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const qozel_fuzz::scratch_dir dir;
    dir.write("config/main_config", data, size);
    const tav::util::upath root(dir.str());
    bool read = false;
    try {
        const std::deque<std::u16string> arguments = tav::instance::read_xml_main_config(root);
        if (!arguments.empty() && arguments.front().compare(0, 2, u"--") != 0) std::abort();
        read = true;
    } catch (const std::runtime_error&) {
        // Every failure to open or parse is reported this way.
    }
    try {
        const std::vector<tav::instance::ignored_setting> ignored = tav::instance::check_xml_main_config(root);
        if (!read) std::abort();
        std::size_t lines = 1;
        for (std::size_t i = 0; i < size; ++i) lines += data[i] == '\n' || data[i] == '\r';
        for (const auto& item : ignored) {
            if (item.line == 0 || item.line > lines || item.column == 0 || item.name.empty()) std::abort();
            if (tav::instance::ignored_setting_text(item).compare(0, dir.str().size(), dir.str()) != 0) std::abort();
        }
    } catch (const tav::instance::main_config_error&) {
        if (read) std::abort();
    }
    return 0;
}
