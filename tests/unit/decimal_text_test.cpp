// The decimal number at the start of a text: the same answer as formatted
// stream extraction, under the classic locale and under another one.
#include <locale>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "decimal_text.hpp"

namespace {

using tav::instance::detail::extract_long;

// What a stream extraction of a long makes of the text.
::testing::AssertionResult same_as_stream(const std::string& text) {
    std::istringstream in(text);
    long by_stream = 0;
    const bool stream_ok = static_cast<bool>(in >> by_stream);
    long direct = 7;
    const bool direct_ok = extract_long(text, direct);
    if (direct_ok != stream_ok) {
        return ::testing::AssertionFailure() << "\"" << text << "\": read " << direct_ok << ", stream " << stream_ok;
    }
    if (!direct_ok && direct != 7) return ::testing::AssertionFailure() << "\"" << text << "\": value changed";
    if (direct_ok && direct != by_stream) {
        return ::testing::AssertionFailure() << "\"" << text << "\": " << direct << ", stream " << by_stream;
    }
    return ::testing::AssertionSuccess();
}

TEST(DecimalText, ReadsWhatStreamExtractionReads) {
    const char* const texts[] = {
        "4242\n", " \t\n\v\f\r4242 trailing", "+17", "-17", "00012", "0", "-0",
        "", "   ", "\n", "-", "+", "- 5", "+-5", "abc", "x12",
        "12abc", "0x1f", "1.5", "1,234", "12 34",
        "9223372036854775807", "9223372036854775808", "99999999999999999999",
        "-9223372036854775808", "-9223372036854775809", "000000000000000000000000000042",
    };
    for (const char* text : texts) EXPECT_TRUE(same_as_stream(text));
}

// A numeric punctuation that groups digits in threes with a comma, as many
// named locales do.
struct grouping_punct : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(DecimalText, FollowsAGlobalLocaleThatGroupsDigits) {
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new grouping_punct));
    long value = 0;
    const bool read = extract_long("1,234", value);
    const bool other = same_as_stream("12,345,678") && same_as_stream("1,23");
    std::locale::global(previous);
    EXPECT_TRUE(read);
    EXPECT_EQ(1234, value);
    EXPECT_TRUE(other);
}

}  // namespace
