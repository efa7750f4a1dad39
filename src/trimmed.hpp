// Text with the white space at both of its ends removed, for quoting what a
// file or a peer held.
//
// Thread rules: no state; any thread.
#ifndef TAV_INSTANCE_SRC_TRIMMED_HPP
#define TAV_INSTANCE_SRC_TRIMMED_HPP

#include <string>

namespace tav {
namespace instance {
namespace detail {

// `s` without the spaces, tabs, carriage returns and line feeds at its ends.
inline std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace detail
}  // namespace instance
}  // namespace tav

#endif
