// Fuzzes the instance UUID reader. The first byte chooses the file that the
// rest becomes:
//   even: the uuid file, read without the create flag: the result is
//         success, with a UUID whose text the file holds (white space
//         between its characters allowed), or the format
//         error with the out-argument untouched; nothing is written;
//   odd:  the legacy .zel_uuid file of an instance without a uuid file,
//         read with the create flag: the result is always success, the new
//         uuid file holds exactly the returned UUID, the legacy file stays
//         as it was, and nothing else is left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <tav/instance/error_code.hpp>
#include <tav/instance/instance_files.hpp>

#include "scratch_dir.hpp"

namespace ti = tav::instance;

namespace {

// A UUID no input names by chance.
const boost::uuids::uuid marker = {{0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
                                    0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a}};

// The text in lower case without white space: white space before any of the
// 36 characters of a UUID is skipped when it is read.
std::string squeezed(const std::string& s) {
    std::string out;
    for (const unsigned char c : s)
        if (!std::isspace(c)) out.push_back(static_cast<char>(std::tolower(c)));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const qozel_fuzz::scratch_dir dir;
    if (size == 0) return 0;
    const bool legacy = (data[0] & 1) != 0;
    const std::uint8_t* content = data + 1;
    const std::size_t length = size - 1;
    const std::string text(reinterpret_cast<const char*>(content), length);

    boost::uuids::uuid u = marker;
    std::ostringstream out;
    if (!legacy) {
        dir.write("uuid", content, length);
        // An hour old: an empty uuid file just created would be waited for
        // as one that its creator is still writing.
        const timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        ::utimensat(AT_FDCWD, (dir.str() + "/uuid").c_str(), hour_ago, 0);
        const auto ec = ti::get_instance_uuid(tav::util::upath(dir.str()), u, out, false);
        if (ec == ti::error_code::success()) {
            if (squeezed(text).find(boost::uuids::to_string(u)) == std::string::npos) std::abort();
        } else if (ec == ti::error_code::instance_uuid_format_error()) {
            if (u != marker) std::abort();
        } else {
            std::abort();
        }
        if (dir.read("uuid") != text) std::abort();
        if (dir.entries() != std::set<std::string>{"uuid"}) std::abort();
        dir.remove("uuid");
    } else {
        dir.write(".zel_uuid", content, length);
        const auto ec = ti::get_instance_uuid(tav::util::upath(dir.str()), u, out, true);
        if (ec != ti::error_code::success()) std::abort();
        if (dir.read("uuid") != boost::uuids::to_string(u)) std::abort();
        if (dir.read(".zel_uuid") != text) std::abort();
        if (dir.entries() != std::set<std::string>{"uuid", ".zel_uuid"}) std::abort();
        dir.remove("uuid");
        dir.remove(".zel_uuid");
    }
    if (!out.str().empty()) std::abort();
    return 0;
}
