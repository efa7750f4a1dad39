// The UTF-8 decoder that every reader of untrusted bytes shares, and the
// JSON string mapping of the audit record and the tools' output.
#include <gtest/gtest.h>

#include <string>

#include <tav/i18n/convert.hpp>
#include <tav/i18n/json_string.hpp>
#include <tav/i18n/utf8.hpp>

namespace {

struct sequence_case {
    const char* what;
    std::string bytes;
    std::size_t length;  // 0: no valid sequence at the first byte
    char32_t cp;
};

TEST(Utf8Sequence, TellsValidSequencesFromBytesThatAreNotUtf8) {
    const sequence_case cases[] = {
        {"ASCII", "A", 1, U'A'},
        {"NUL", std::string(1, '\0'), 1, 0},
        {"two bytes, lowest", "\xC2\x80", 2, 0x80},
        {"three bytes", "\xE2\x82\xAC", 3, 0x20AC},
        {"last before the surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
        {"first after the surrogates", "\xEE\x80\x80", 3, 0xE000},
        {"four bytes, highest", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"stray continuation byte", "\x80", 0, 0},
        {"overlong two bytes (C0)", "\xC0\x80", 0, 0},
        {"overlong two bytes (C1)", "\xC1\xBF", 0, 0},
        {"overlong three bytes", "\xE0\x9F\xBF", 0, 0},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, 0},
        {"encoded surrogate", "\xED\xA0\x80", 0, 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
        {"lead byte F5", "\xF5\x80\x80\x80", 0, 0},
        {"lead byte FF", "\xFF", 0, 0},
        {"cut short by the end", "\xE2\x82", 0, 0},
        {"continuation replaced by ASCII", "\xE2\x41\xAC", 0, 0},
    };
    for (const auto& c : cases) {
        char32_t cp = 0xFFFFFFFF;
        EXPECT_EQ(tav::i18n::utf8_sequence(c.bytes, 0, cp), c.length) << c.what;
        if (c.length != 0) {
            EXPECT_EQ(cp, c.cp) << c.what;
        }
    }
}

TEST(Utf8Sequence, StopsAtTheEndOfTheTextNotAtTheEndOfTheSequence) {
    // The text is the first two bytes of a three-byte sequence: the byte
    // after them in memory must not be read as its continuation.
    const std::string whole = "\xE2\x82\xAC";
    const std::string cut = whole.substr(0, 2);
    char32_t cp = 0;
    EXPECT_EQ(tav::i18n::utf8_sequence(cut, 0, cp), 0u);
    EXPECT_EQ(tav::i18n::utf8_sequence(whole, 0, cp), 3u);
}

TEST(Utf8Sequence, EncodingEachCodePointDecodesToItAgain) {
    for (const char32_t cp : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                              char32_t{0xD7FF}, char32_t{0xE000}, char32_t{0xFFFF}, char32_t{0x10000},
                              char32_t{0x10FFFF}}) {
        std::string bytes;
        tav::i18n::append_utf8(bytes, cp);
        char32_t back = 0;
        EXPECT_EQ(tav::i18n::utf8_sequence(bytes, 0, back), bytes.size()) << std::hex << cp;
        EXPECT_EQ(back, cp) << std::hex << cp;
    }
}

TEST(JsonString, OneMappingForControlsQuotesAndBytesThatAreNotUtf8) {
    const struct {
        const char* what;
        std::string bytes;
        std::string literal;
    } cases[] = {
        {"empty", "", R"("")"},
        {"plain", "a b", R"("a b")"},
        {"quote and backslash", "\"\\", R"("\"\\")"},
        {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"NUL", std::string(1, '\0'), R"("\u0000")"},
        {"escape, unit separator", "\x1b\x1f", R"("\u001b\u001f")"},
        {"DEL", "\x7f", R"("\u007f")"},
        {"solidus kept", "/", R"("/")"},
        {"UTF-8 as it is", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"C1 control as UTF-8 as it is", "\xC2\x85", "\"\xC2\x85\""},
        {"byte that is not UTF-8", "a\xFF" "b", R"("a\udcffb")"},
        {"encoded surrogate, byte by byte", "\xED\xA0\x80", R"("\udced\udca0\udc80")"},
        {"sequence cut short", "\xE2\x82", R"("\udce2\udc82")"},
    };
    for (const auto& c : cases) EXPECT_EQ(tav::i18n::json_string(c.bytes), c.literal) << c.what;
}

TEST(JsonString, AppendsToWhatIsThere) {
    std::string out = "{\"k\": ";
    tav::i18n::append_json_string(out, "v\n");
    EXPECT_EQ(out, "{\"k\": \"v\\n\"");
}

TEST(Utf8ToUstring, UsesTheSharedDecoderForEveryByteThatIsNotUtf8) {
    // Each byte of an invalid sequence becomes U+DC00 + byte; a valid
    // sequence after it is decoded.
    EXPECT_EQ(tav::i18n::utf8_to_ustring("\xC0\x80\xC3\xA9"), (std::u16string{0xDCC0, 0xDC80, 0xE9}));
    EXPECT_EQ(tav::i18n::utf8_for_terminal("\xF4\x90\x80\x80"), "\\xf4\\x90\\x80\\x80");
}

}  // namespace
