// The JSON string literal of a byte string: the one mapping that the audit
// record and the tools' --json output share, so that a text reads the same
// in either.
//
// Strings are byte strings, normally UTF-8, and any of them can be written,
// paths that are not valid UTF-8 included:
//  - valid UTF-8 (tav/i18n/utf8.hpp) is written as it is, except as below;
//  - `"` and `\` are written as \" and \\;
//  - backspace, form feed, line feed, carriage return and tab as \b, \f,
//    \n, \r and \t; the other C0 controls and DEL as \u00hh (lower-case
//    hex), so that no control character reaches a terminal that shows the
//    text;
//  - each byte that is not part of a valid UTF-8 sequence as the escape of
//    the lone surrogate U+DC00 + byte ("\udcff" for the byte 0xFF), the
//    mapping the text conversion uses (tav/i18n/convert.hpp). A JSON reader
//    that keeps lone surrogates (Python's json module does) gives the
//    original bytes back by encoding the text as UTF-8 with the
//    surrogateescape error handler.
//
// Thread rules: every function here is pure and may be called from any
// thread at the same time.
#ifndef TAV_I18N_JSON_STRING_HPP
#define TAV_I18N_JSON_STRING_HPP

#include <string>

#include <tav/i18n/utf8.hpp>

namespace tav {
namespace i18n {

// Appends the JSON string literal of `bytes`, quotes included, to `out`.
inline void append_json_string(std::string& out, const std::string& bytes) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        const std::size_t len = utf8_sequence(bytes, i, cp);
        if (len == 0) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            out += "\\udc";
            out += hex[b >> 4];
            out += hex[b & 15];
            ++i;
            continue;
        }
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (cp < 0x20 || cp == 0x7F) {
                out += "\\u00";
                out += hex[cp >> 4];
                out += hex[cp & 15];
            } else {
                out.append(bytes, i, len);
            }
        }
        i += len;
    }
    out += '"';
}

// Returns the JSON string literal of `bytes`, quotes included.
inline std::string json_string(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    append_json_string(out, bytes);
    return out;
}

}  // namespace i18n
}  // namespace tav

#endif
