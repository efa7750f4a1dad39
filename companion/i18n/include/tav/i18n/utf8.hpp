// UTF-8 one code point at a time: the one decoder that tells a valid
// sequence from bytes that are not UTF-8, and the one encoder of a code
// point. Every reader of untrusted bytes (the text conversion, the terminal
// rendering, the JSON strings, the metrics labels) decides validity here,
// so that they all agree on which bytes are UTF-8.
//
// A sequence is valid when it is the shortest form of a code point up to
// U+10FFFF that is not a surrogate (U+D800..U+DFFF): stray continuation
// bytes, overlong forms, encoded surrogates, values above U+10FFFF and
// sequences cut short by the end of the text are not.
//
// Thread rules: every function here is pure and may be called from any
// thread at the same time.
#ifndef TAV_I18N_UTF8_HPP
#define TAV_I18N_UTF8_HPP

#include <cstddef>
#include <string>

namespace tav {
namespace i18n {

// Returns the length (1 to 4) of the valid UTF-8 sequence that starts at
// text[i] and sets `cp` to its code point, or returns 0 (leaving `cp`
// unspecified) when the bytes there start no valid sequence; `i` must be
// less than text.size().
inline std::size_t utf8_sequence(const std::string& text, std::size_t i, char32_t& cp) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    std::size_t len;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF) to `out`.
inline void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace i18n
}  // namespace tav

#endif
