// Reading an instance's format version from .zel_version.
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

#include <boost/algorithm/string/trim.hpp>

#include <tav/i18n/convert.hpp>
#include <tav/instance/error_code.hpp>
#include <tav/instance/instance_files.hpp>

#include "input_file.hpp"

namespace tav {
namespace instance {
namespace {

// The longest first line that is read. A version number is a few dozen
// characters; a longer line is not a version, and reading stops there so
// that a huge file without line feeds costs neither time nor memory.
constexpr std::size_t max_line = 64 * 1024;

}  // namespace

boost::system::error_code read_instance_version(const upath& root, VersionNumber& version,
                                                std::ostream& out) {
    const upath path = root / i18n::utf8_to_ustring(".zel_version");
    detail::input_file in(path);
    if (!in.is_open()) {
        out << "unknown instance version -- error when open file \"" << path.utf8() << "\" "
            << std::strerror(in.open_error());
        return error_code::instance_version_file_error();
    }
    // A FIFO or a device is no version file: it is refused before any read,
    // which could wait for a writer or never end. A folder is read, and the
    // read fails with the system's own reason.
    if (in.type() == detail::input_file::kind::other) {
        out << "unknown instance version -- error when reading file \"" << path.utf8() << "\" "
            << std::strerror(EINVAL);
        return error_code::instance_version_file_io_error();
    }

    // The first line, up to the line feed or the end of the file.
    std::string line;
    bool too_long = false;
    for (;;) {
        const auto c = in.sbumpc();
        if (c == std::streambuf::traits_type::eof() || c == '\n') break;
        if (line.size() == max_line) {
            too_long = true;
            break;
        }
        line.push_back(std::streambuf::traits_type::to_char_type(c));
    }
    if (in.read_error() != 0) {
        out << "unknown instance version -- error when reading file \"" << path.utf8() << "\" "
            << std::strerror(in.read_error());
        return error_code::instance_version_file_io_error();
    }
    boost::algorithm::trim(line, std::locale());

    std::istringstream text(line);
    text >> std::noskipws;
    VersionNumber parsed;
    text >> parsed;
    if (too_long || text.fail() || !text.eof()) {
        out << "invalid instance version -- \"" << line << "\" ";
        return error_code::instance_version_invalid();
    }
    version = parsed;
    return error_code::success();
}

}  // namespace instance
}  // namespace tav
