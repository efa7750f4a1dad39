// The JSON values of --json and the text that may be written to a terminal.
#include <gtest/gtest.h>

#include <string>

#include "../../tools/json.hpp"
#include "../../tools/output.hpp"

namespace {

using zel::json::value;

TEST(JsonValue, WritesEachKindOnOneLineWithMembersInTheOrderSet) {
    value inner = value::array();
    inner.push(1).push(-2).push(true).push(nullptr).push("x");
    value v = value::object();
    v.set("b", 1).set("a", "text").set("list", inner).set("empty", value::object()).set("none", value::array());
    EXPECT_EQ(v.dump(), R"({"b": 1, "a": "text", "list": [1, -2, true, null, "x"], "empty": {}, "none": []})");
    // Setting a member again replaces it where it stands.
    v.set("b", false);
    EXPECT_EQ(v.dump().substr(0, 11), R"({"b": false)");
    EXPECT_TRUE(value().is_null());
    EXPECT_THROW(value::array().set("k", 1), std::logic_error);
    EXPECT_THROW(value::object().push(1), std::logic_error);
}

TEST(JsonValue, QuotesKeysAndStringsByTheSharedMapping) {
    const struct {
        const char* what;
        std::string bytes;
        std::string literal;
    } cases[] = {
        {"line feed and tab", "a\nb\tc", R"("a\nb\tc")"},
        {"quote and backslash", "\"\\", R"("\"\\")"},
        {"escape and DEL", "\x1b[0m\x7f", R"("\u001b[0m\u007f")"},
        {"path that is not UTF-8", "/srv/\xFF\xFE", R"("/srv/\udcff\udcfe")"},
        {"UTF-8 kept", "/srv/\xC3\xA9", "\"/srv/\xC3\xA9\""},
        {"bidirectional override kept as UTF-8", "\xE2\x80\xAE", "\"\xE2\x80\xAE\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zel::json::quote(c.bytes), c.literal) << c.what;
        EXPECT_EQ(value(c.bytes).dump(), c.literal) << c.what;
        value o = value::object();
        o.set(c.bytes, 0);
        EXPECT_EQ(o.dump(), "{" + c.literal + ": 0}") << c.what;
    }
}

TEST(TerminalLines, RendersEachLineAndKeepsTheLineFeedsBetweenThem) {
    const struct {
        const char* what;
        std::string text;
        std::string shown;
    } cases[] = {
        {"one line", "plain", "plain"},
        {"lines kept", "first\nsecond", "first\nsecond"},
        {"empty lines kept", "\n\na\n", "\n\na\n"},
        {"controls inside a line", "a\x1b[2Jb\rc", "a\\x1b[2Jb\\rc"},
        {"bytes that are not UTF-8", "x\xFF\ny", "x\\xff\ny"},
        {"reordering character", "a\xE2\x80\xAE" "b\nc", "a\\u202eb\nc"},
        {"backslash doubled", "C:\\x\nd", "C:\\\\x\nd"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(zel::terminal_lines(c.text), c.shown) << c.what;
    // terminal_text renders a line feed too: only terminal_lines keeps it.
    EXPECT_EQ(zel::terminal_text("a\nb"), "a\\nb");
}

}  // namespace
