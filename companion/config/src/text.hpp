// Small text helpers shared by the settings parser and the record readers.
#ifndef TAV_CONFIG_SRC_TEXT_HPP
#define TAV_CONFIG_SRC_TEXT_HPP

#include <string>

namespace tav {
namespace config {
namespace detail {

// Whether c is white space in the classic locale.
inline bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// s without classic white space at either end.
inline std::string trimmed(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

}  // namespace detail
}  // namespace config
}  // namespace tav

#endif
