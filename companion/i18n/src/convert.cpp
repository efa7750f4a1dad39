// UTF-8 / UTF-16 conversion with a lossless escape for malformed bytes.
#include <tav/i18n/convert.hpp>

#include <algorithm>

#include <tav/i18n/utf8.hpp>

namespace tav {
namespace i18n {
namespace {

// Low surrogates U+DC80..U+DCFF carry one byte that was not valid UTF-8.
constexpr char16_t escape_base = 0xDC00;

// Writes one unit below 0x10000 and a surrogate pair otherwise: U+1F600 leaves 0xF600, whose upper
// bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00. Nothing is checked here;
// decode_one has already refused surrogates and values above 0x10FFFF.
void append_code_point(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

}  // namespace

std::u16string ascii_to_ustring(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // Going through unsigned char keeps the sum in range: byte 0xE9 becomes 0xDCE9.
        out.push_back(b < 0x80 ? static_cast<char16_t>(b) : static_cast<char16_t>(escape_base + b));
    }
    return out;
}

std::u16string utf8_to_ustring(const std::string& text) {
    // ASCII, the usual case, is widened in one pass; decoding starts at the
    // first byte that is not ASCII.
    const auto not_ascii = std::find_if(text.begin(), text.end(),
                                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (not_ascii == text.end()) return std::u16string(text.begin(), text.end());

    std::u16string out;
    out.reserve(text.size());
    out.assign(text.begin(), not_ascii);
    std::size_t i = static_cast<std::size_t>(not_ascii - text.begin());
    while (i < text.size()) {
        char32_t cp = 0;
        const std::size_t len = utf8_sequence(text, i, cp);
        if (len == 0) {
            out.push_back(static_cast<char16_t>(escape_base + static_cast<unsigned char>(text[i])));
            ++i;
        } else {
            append_code_point(out, cp);
            i += len;
        }
    }
    return out;
}

std::string ustring_to_utf8(const std::u16string& text) {
    // ASCII is narrowed in one pass; encoding starts at the first code unit
    // that is not ASCII.
    const auto not_ascii = std::find_if(text.begin(), text.end(), [](char16_t u) { return u >= 0x80; });
    std::string out;
    if (not_ascii == text.end()) {
        out.resize(text.size());
        std::copy(text.begin(), text.end(), out.begin());
        return out;
    }
    // Only a starting size: a single unit can need three bytes.
    out.reserve(text.size());
    const std::size_t ascii = static_cast<std::size_t>(not_ascii - text.begin());
    out.resize(ascii);
    std::copy(text.begin(), not_ascii, out.begin());
    for (std::size_t i = ascii; i < text.size(); ++i) {
        const char16_t u = text[i];
        // Pairs are tested before escapes because the ranges overlap: in D83D DC80 the second unit
        // is the low half of U+1F480, not an escaped byte 0x80. A high surrogate at the end of the
        // text fails the length test and falls through.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                                (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            append_utf8(out, cp);
            ++i;
        } else if (u >= 0xDC80 && u <= 0xDCFF) {
            out.push_back(static_cast<char>(u - escape_base));
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // Left for here are high surrogates without a partner and lone low ones outside the
            // escape range.
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::string ustring_to_native_filesystem(const std::u16string& text) {
    return ustring_to_utf8(text);
}

std::u16string native_filesystem_to_ustring(const std::string& text) {
    return utf8_to_ustring(text);
}

namespace {

// Whether a code point is one a terminal acts on, or one that changes the
// order or the lines of what surrounds it.
bool steers_terminal(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string utf8_for_terminal(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        char32_t cp = 0;
        const std::size_t len = utf8_sequence(text, i, cp);
        if (len == 0) {
            out += "\\x";
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0xF]);
            ++i;
            continue;
        }
        if (cp == '\\') {
            out += "\\\\";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            out.push_back(hex[cp >> 4]);
            out.push_back(hex[cp & 0xF]);
        } else if (steers_terminal(cp)) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 0xF]);
        } else {
            out.append(text, i, len);
        }
        i += len;
    }
    return out;
}

}  // namespace i18n
}  // namespace tav
