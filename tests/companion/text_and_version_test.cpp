// Text conversion, paths and version numbers of the companion libraries.
#include <unistd.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <tav/i18n/convert.hpp>
#include <tav/util/upath.hpp>
#include <tav/util/uostream.hpp>
#include <tav/util/version_number.hpp>

using namespace tav;

// Checks the text, path, stream and version helpers by comparing their results with fixed bytes
// and UTF-16 units. The cases share no state and can run in any order. The conversion tests go
// from UTF-8 to UTF-16 and back, with well-formed and malformed input, and the path and stream
// tests build on the same two forms. The last test covers the separate form meant for display,
// where control characters and bad bytes become readable text.
TEST(TextConversion, Utf8RoundTripsThroughUtf16) {
    const std::string samples[] = {"", "plain ascii", "caf\xc3\xa9", "\xe2\x82\xac 5",
                                   "\xf0\x9f\x98\x80 astral", "mixed \xc3\xa9\xf0\x9f\x98\x80z"};
    for (const auto& s : samples) {
        SCOPED_TRACE(s);
        EXPECT_EQ(s, i18n::ustring_to_utf8(i18n::utf8_to_ustring(s)));
    }
    // Fixed UTF-16 values are needed as well, because a round trip also passes when both
    // directions share the same mistake.
    EXPECT_EQ(u"caf\u00e9", i18n::utf8_to_ustring("caf\xc3\xa9"));
    // U+1F600 lies above 0xFFFF, so it takes two units: 0x1F600 - 0x10000 = 0xF600, which splits
    // into 0xD83D and 0xDE00.
    EXPECT_EQ(u"\U0001F600", i18n::utf8_to_ustring("\xf0\x9f\x98\x80"));
    EXPECT_EQ(u"abc", i18n::ascii_to_ustring("abc"));
}

TEST(TextConversion, MalformedBytesAreEscapedAndRestoredExactly) {
    // stray continuation, overlong slash, encoded surrogate, truncated
    // sequence, above U+10FFFF, lone 0xFF
    const std::string bad[] = {"a\x80z", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80",
                               "\xff"};
    for (const auto& s : bad) {
        SCOPED_TRACE(s);
        const std::u16string u = i18n::utf8_to_ustring(s);
        // A byte b that cannot be decoded becomes the unit 0xDC00 + b, so 0x80 to 0xFF land in
        // 0xDC80 to 0xDCFF. Valid UTF-8 never decodes to a surrogate on its own, which keeps the
        // escapes unambiguous and lets the next line demand the exact bytes back.
        for (char16_t c : u) EXPECT_TRUE(c < 0x80 || (c >= 0xDC80 && c <= 0xDCFF));
        EXPECT_EQ(s, i18n::ustring_to_native_filesystem(u));
    }
    EXPECT_EQ(u"a\xDC80z", i18n::utf8_to_ustring("a\x80z"));
}

TEST(TextConversion, LoneSurrogatesOtherThanEscapesBecomeReplacementCharacters) {
    EXPECT_EQ("\xef\xbf\xbd", i18n::ustring_to_utf8(std::u16string(1, char16_t(0xD800))));
    // 0xDC10 is a low surrogate but below the escape range that starts at 0xDC80, so it stands for
    // no byte and turns into U+FFFD (EF BF BD).
    EXPECT_EQ("\xef\xbf\xbdx", i18n::ustring_to_utf8(std::u16string{char16_t(0xDC10), u'x'}));
}

TEST(Upath, JoinsNamesAndKeepsBothForms) {
    const util::upath root(std::string("/srv/inst"));
    EXPECT_EQ(u"/srv/inst/.zel_lock", (root / u".zel_lock").ustring());
    EXPECT_EQ("/srv/inst/a/b", (root / u"a" / u"b").native());
    // A trailing slash on the left side is not doubled by the join.
    EXPECT_EQ(u"/x/y", (util::upath(u"/x/") / u"y").ustring());
    EXPECT_EQ(u"name", (util::upath(std::string("/a/name"))).filename());
    EXPECT_EQ(u"caf\u00e9", util::upath(std::string("caf\xc3\xa9")).ustring());
    EXPECT_EQ(util::upath(u"/p"), util::upath(std::string("/p")));
}

TEST(Uostream, WriteLineWritesTextLineEndAndFlushesWithoutCtype) {
    // The standard library supplies no ctype facet for char16_t, so std::endl, which widens '\n'
    // through that facet, would fail on this stream.
    std::basic_ostringstream<char16_t> out;
    util::write_line(&out, u"done: Success (" + util::to_ustring(0LL) + u")");
    EXPECT_EQ(u"done: Success (0)\n", out.str());
    EXPECT_TRUE(out.good());
    util::write_line(nullptr, u"ignored");  // a null stream writes nothing and does not crash
}

TEST(Uostream, Utf8FdStreamEncodesSurrogatePairsSplitAcrossWrites) {
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    {
        util::utf8_fd_ostream out(fds[1]);
        const char16_t high = 0xD83D, low = 0xDE00;
        // The high half alone has no UTF-8 form, so the stream must hold it across the two calls
        // and emit four bytes once the low half arrives.
        out.write(&high, 1);
        out.write(&low, 1);
        util::write_line(&out, u" caf\u00e9");
    }
    ::close(fds[1]);
    char buf[64];
    // One read is enough: the 11 bytes were all written beforehand, and they fit in both the pipe
    // and the buffer.
    const auto n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    EXPECT_EQ("\xf0\x9f\x98\x80 caf\xc3\xa9\n", std::string(buf, static_cast<std::size_t>(n)));
}

TEST(VersionNumber, ReadsTwoAndThreePartFormsAndOrdersThem) {
    EXPECT_EQ(util::VersionNumber(2, 0, 0), util::VersionNumber("2.0"));
    EXPECT_EQ(util::VersionNumber(1, 1, 0), util::VersionNumber("1.1.0"));
    EXPECT_TRUE(util::VersionNumber(1, 99, 99) < util::VersionNumber("2.0"));
    EXPECT_FALSE(util::VersionNumber(2, 0, 0) < util::VersionNumber("2.0"));
    EXPECT_TRUE(util::VersionNumber(2, 0, 0) < util::VersionNumber(2, 0, 1));
    EXPECT_TRUE(util::VersionNumber(2, 0, 9) < util::VersionNumber(2, 1, 0));
    // The last entry has 2^32 as its second part, which must be refused rather than wrap to 0 in
    // 32 bits and pass as 1.0.
    for (const char* bad : {"", "2", "2.", "2.0.", ".1", "a.b", "2.0.0.0", "-1.0", "1.4294967296"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(util::VersionNumber{std::string(bad)}, std::invalid_argument);
    }
}

TEST(VersionNumber, ExtractionConsumesNothingAfterTheVersion) {
    std::istringstream in("2.1 rest");
    util::VersionNumber v;
    ASSERT_TRUE(in >> v);
    EXPECT_EQ(util::VersionNumber(2, 1, 0), v);
    // The space must still be unread, so that a caller can go on parsing the same stream.
    EXPECT_EQ(' ', in.peek());

    std::istringstream bad("x");
    util::VersionNumber kept(7, 7, 7);
    EXPECT_FALSE(bad >> kept);
    // A failed extraction leaves the target's old value in place.
    EXPECT_EQ(util::VersionNumber(7, 7, 7), kept);
}

TEST(TerminalText, ControlsAndMalformedBytesBecomeVisibleEscapes) {
    const struct {
        // A std::string can hold the zero byte of the "nul" case, whose length of 8 is given
        // because a plain literal would end at that byte.
        std::string in;
        std::string out;
    } cases[] = {
        {"plain /srv/inst caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "plain /srv/inst caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
        {"fake\rline\nnext\ttab", "fake\\rline\\nnext\\ttab"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        // a backslash is doubled, so "\x1b" written by the peer stays apart
        // from an escaped ESC
        {"a\\x1b", "a\\\\x1b"},
        // C1 CSI, right-to-left override, line separator
        {"\xc2\x9b" "31m \xe2\x80\xae" "abc \xe2\x80\xa8", "\\u009b31m \\u202eabc \\u2028"},
        // lone 0xFF, stray continuation, overlong '/', truncated sequence,
        // encoded surrogate
        {"\xff \x80 \xc0\xaf \xe2\x82 \xed\xb2\x80", "\\xff \\x80 \\xc0\\xaf \\xe2\\x82 \\xed\\xb2\\x80"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The trace shows the expected text, since the input would send raw control characters to
        // the terminal.
        SCOPED_TRACE(c.out);
        EXPECT_EQ(c.out, i18n::utf8_for_terminal(c.in));
    }
}
