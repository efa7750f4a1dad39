// Text conversion between the narrow encodings the system meets (ASCII,
// UTF-8, the file system's native form) and the UTF-16 text that paths,
// settings and progress lines are held in.
//
// Thread rules: every function here is pure and may be called from any
// thread at the same time.
//
// Malformed input never fails and never loses a byte that came from the
// file system:
//  - a UTF-8 byte that does not start or continue a valid sequence (stray
//    continuation bytes, overlong forms, encoded surrogates, values above
//    U+10FFFF, truncated sequences) becomes the lone low surrogate
//    U+DC00 + byte (U+DC80..U+DCFF);
//  - when converting back, such a lone surrogate becomes its original byte
//    again, so a file name read from a folder round-trips exactly;
//  - any other lone surrogate in UTF-16 becomes U+FFFD (EF BF BD).
#ifndef TAV_I18N_CONVERT_HPP
#define TAV_I18N_CONVERT_HPP

#include <string>

#include <tav/i18n/export.hpp>

namespace tav {
namespace i18n {

// Widens each character of an ASCII text to one UTF-16 code unit; bytes
// above 0x7F are treated as malformed UTF-8 (see the rule above).
TAV_I18N_API std::u16string ascii_to_ustring(const std::string& text);

// Decodes UTF-8 text to UTF-16 by the rule above.
TAV_I18N_API std::u16string utf8_to_ustring(const std::string& text);

// Encodes UTF-16 text as UTF-8 by the rule above.
TAV_I18N_API std::string ustring_to_utf8(const std::u16string& text);

// The narrow file name the operating system accepts for a UTF-16 name: on
// Linux the UTF-8 form, with escaped bytes restored.
TAV_I18N_API std::string ustring_to_native_filesystem(const std::u16string& text);

// The UTF-16 form of a narrow file name as the operating system gave it.
TAV_I18N_API std::u16string native_filesystem_to_ustring(const std::string& text);

// Untrusted text (a peer's reply, a file's contents) made safe to write to
// a terminal: valid UTF-8 that shows as itself stays as it is; every byte
// that is not part of valid UTF-8 becomes \xHH (two lower-case hex
// digits); the C0 controls and DEL become \t, \n, \r or \xHH; the C1
// controls and the characters that reorder or break lines (U+0080..U+009F,
// U+061C, U+200E, U+200F, U+2028..U+202E, U+2066..U+2069) become \uHHHH;
// and a backslash becomes \\, so that every escape is unambiguous.
TAV_I18N_API std::string utf8_for_terminal(const std::string& text);

}  // namespace i18n
}  // namespace tav

#endif
