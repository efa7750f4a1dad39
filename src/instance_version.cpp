// Reading an instance's format version from .zel_version.
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

#include <boost/algorithm/string/trim.hpp>

#include <tav/i18n/convert.hpp>
#include <tav/instance/error_code.hpp>
#include <tav/instance/instance_files.hpp>

namespace tav {
namespace instance {

boost::system::error_code read_instance_version(const upath& root, VersionNumber& version,
                                                std::ostream& out) {
    const upath path = root / i18n::utf8_to_ustring(".zel_version");
    std::ifstream in = util::open_ifstream(path);
    if (in.fail() && !in.eof()) {
        out << "unknown instance version -- error when open file \"" << path.utf8() << "\" "
            << std::strerror(errno);
        return error_code::instance_version_file_error();
    }
    std::string line;
    std::getline(in, line);
    if (in.fail() && !in.eof()) {
        out << "unknown instance version -- error when reading file \"" << path.utf8() << "\" "
            << std::strerror(errno);
        return error_code::instance_version_file_io_error();
    }
    boost::algorithm::trim(line, std::locale());

    std::istringstream text(line);
    text >> std::noskipws;
    VersionNumber parsed;
    text >> parsed;
    if (text.fail() || !text.eof()) {
        out << "invalid instance version -- \"" << line << "\" ";
        return error_code::instance_version_invalid();
    }
    version = parsed;
    return error_code::success();
}

}  // namespace instance
}  // namespace tav
