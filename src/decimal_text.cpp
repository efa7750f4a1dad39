// The decimal number at the start of a text, as formatted extraction reads
// it.
#include "decimal_text.hpp"

#include <climits>
#include <locale>
#include <sstream>

namespace tav {
namespace instance {
namespace detail {

namespace {

// White space as the classic locale classifies it.
bool is_classic_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool extract_long(const std::string& text, long& value) {
    if (std::locale() != std::locale::classic()) {
        std::istringstream in(text);
        long read = 0;
        if (!(in >> read)) return false;
        value = read;
        return true;
    }

    std::size_t i = 0;
    while (i < text.size() && is_classic_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The magnitude is gathered unsigned, so that the most negative number
    // fits too; beyond the limit the extraction fails.
    const unsigned long limit =
        negative ? static_cast<unsigned long>(LONG_MAX) + 1ul : static_cast<unsigned long>(LONG_MAX);
    unsigned long magnitude = 0;
    bool digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const unsigned long digit = static_cast<unsigned long>(text[i] - '0');
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
        digits = true;
    }
    if (!digits) return false;
    if (!negative) {
        value = static_cast<long>(magnitude);
    } else if (magnitude == limit) {
        value = LONG_MIN;
    } else {
        value = -static_cast<long>(magnitude);
    }
    return true;
}

}  // namespace detail
}  // namespace instance
}  // namespace tav
