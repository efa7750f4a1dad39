// Reading an instance's format version file.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include <tav/instance/error_code.hpp>
#include <tav/instance/instance_files.hpp>

namespace ti = tav::instance;
using qozel_test::TempDir;

namespace {

// The content goes into the file byte for byte. Rejecting rows leave expected at {} because the
// test doesn't read it when ok is false.
struct VersionCase {
    const char* content;
    bool ok;
    ti::VersionNumber expected;
};

class VersionFile : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionFile, ReadsOnlyTheTrimmedFirstLineAsAWholeVersion) {
    const auto& c = GetParam();
    TempDir dir;
    qozel_test::write_file(dir.file(".zel_version"), c.content);
    // No row expects 9.9.9, so an accepted file must overwrite it and a rejected one must leave it
    // standing; a default-constructed v couldn't show the difference.
    ti::VersionNumber v(9, 9, 9);
    std::ostringstream out;
    const auto ec = ti::read_instance_version(dir.upath(), v, out);
    if (c.ok) {
        EXPECT_EQ(ti::error_code::success(), ec);
        EXPECT_EQ(c.expected, v);
        EXPECT_EQ("", out.str());
    } else {
        EXPECT_EQ(ti::error_code::instance_version_invalid(), ec);
        EXPECT_EQ(ti::VersionNumber(9, 9, 9), v);
    }
}

// An empty first line is rejected even when a version follows it, so the reader doesn't skip
// ahead. A lone "2" and a dangling dot are rejected too: at least two numbers are needed.
// 4294967296 is 2^32, one more than an unsigned 32-bit number holds, and must fail instead of
// wrapping to 0.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionFile,
    ::testing::Values(VersionCase{"2.0\n", true, {2, 0, 0}}, VersionCase{"2.1.3\r\n", true, {2, 1, 3}},
                      VersionCase{"1.1.0", true, {1, 1, 0}}, VersionCase{" \t2.0 \t\nrest", true, {2, 0, 0}},
                      VersionCase{"2.0\nnot a version", true, {2, 0, 0}},
                      VersionCase{"\n2.0\n", false, {}}, VersionCase{"", false, {}},
                      VersionCase{"2.0 beta\n", false, {}}, VersionCase{"2\n", false, {}},
                      VersionCase{"2.\n", false, {}}, VersionCase{"2.0.\n", false, {}},
                      VersionCase{"x2.0\n", false, {}}, VersionCase{"4294967296.0\n", false, {}}));

}  // namespace

TEST(InstanceVersion, InvalidVersionSentenceQuotesTheWholeTrimmedLine) {
    TempDir dir;
    qozel_test::write_file(dir.file(".zel_version"), "  2.0 beta \n");
    ti::VersionNumber v;
    std::ostringstream out;
    EXPECT_EQ(ti::error_code::instance_version_invalid(), ti::read_instance_version(dir.upath(), v, out));
    // Outer blanks are gone but the one inside stays. The space after the closing quote belongs to
    // the message, and no line feed ends it.
    EXPECT_EQ("invalid instance version -- \"2.0 beta\" ", out.str());
}

TEST(InstanceVersion, MissingFileNamesThePathAndTheSystemText) {
    TempDir dir;
    ti::VersionNumber v(1, 2, 3);
    std::ostringstream out;
    EXPECT_EQ(ti::error_code::instance_version_file_error(), ti::read_instance_version(dir.upath(), v, out));
    EXPECT_EQ("unknown instance version -- error when open file \"" + dir.file(".zel_version") +
                  "\" No such file or directory",
              out.str());
    EXPECT_EQ(ti::VersionNumber(1, 2, 3), v);
}

TEST(InstanceVersion, AFolderInPlaceOfTheFileIsAReadError) {
    // Opening a folder as a file stream succeeds on Linux; the read fails.
    TempDir dir;
    std::filesystem::create_directory(dir.file(".zel_version"));
    ti::VersionNumber v;
    std::ostringstream out;
    const auto ec = ti::read_instance_version(dir.upath(), v, out);
    // Either code passes, because the failure may be noticed at the open or at the first read; the
    // path has to be in the message in both cases.
    EXPECT_TRUE(ec == ti::error_code::instance_version_file_io_error() ||
                ec == ti::error_code::instance_version_file_error())
        << ec.message();
    EXPECT_NE(std::string::npos, out.str().find(dir.file(".zel_version")));
}

TEST(InstanceVersion, AFifoOrDeviceIsAReadErrorWithoutWaiting) {
    TempDir fifo_dir;
    // A plain open of a FIFO for reading waits for a writer, and this test never starts one.
    ASSERT_EQ(0, ::mkfifo(fifo_dir.file(".zel_version").c_str(), 0600));
    TempDir device_dir;
    // /dev/zero delivers zero bytes without end and without a line feed, so a reader looking for
    // the end of the first line would not finish.
    std::filesystem::create_symlink("/dev/zero", device_dir.file(".zel_version"));
    for (const TempDir* dir : {&fifo_dir, &device_dir}) {
        // Bounded by an alarm: a reader that blocks ends the test binary
        // instead of hanging it.
        ::alarm(10);
        ti::VersionNumber v(1, 2, 3);
        std::ostringstream out;
        EXPECT_EQ(ti::error_code::instance_version_file_io_error(),
                  ti::read_instance_version(dir->upath(), v, out));
        ::alarm(0);
        // "Invalid argument" is the system text for EINVAL; the FIFO and the device, reached
        // through a symlink, must give the same sentence.
        EXPECT_EQ("unknown instance version -- error when reading file \"" + dir->file(".zel_version") +
                      "\" Invalid argument",
                  out.str());
        EXPECT_EQ(ti::VersionNumber(1, 2, 3), v);
    }
}

TEST(InstanceVersion, AFirstLineLongerThan64KiBIsNoVersion) {
    TempDir dir;
    // A version padded to exactly 64 KiB is still read; one byte more is not.
    const std::string padded = std::string(64 * 1024 - 3, ' ') + "2.0";
    // 65533 blanks plus the three characters of "2.0" make 65536 bytes; the line feed is not
    // counted towards the limit.
    qozel_test::write_file(dir.file(".zel_version"), padded + "\n");
    ti::VersionNumber v;
    std::ostringstream out;
    EXPECT_EQ(ti::error_code::success(), ti::read_instance_version(dir.upath(), v, out));
    EXPECT_EQ(ti::VersionNumber(2, 0, 0), v);

    // With one more blank the line has 65537 bytes. It would still trim to "2.0", so the limit
    // applies to the raw line, before trimming.
    qozel_test::write_file(dir.file(".zel_version"), " " + padded + "\n");
    ti::VersionNumber w(1, 2, 3);
    EXPECT_EQ(ti::error_code::instance_version_invalid(), ti::read_instance_version(dir.upath(), w, out));
    EXPECT_EQ(ti::VersionNumber(1, 2, 3), w);

    // A large file without a line feed is not read to its end.
    qozel_test::write_file(dir.file(".zel_version"), std::string(8 << 20, '1'));
    // A fresh stream is needed because out already holds the sentence from the previous rejection.
    std::ostringstream why;
    EXPECT_EQ(ti::error_code::instance_version_invalid(), ti::read_instance_version(dir.upath(), w, why));
    // Of the 8388608 bytes in the file the message quotes the first 65536, which also bounds the
    // size of the output.
    EXPECT_EQ("invalid instance version -- \"" + std::string(64 * 1024, '1') + "\" ", why.str());
}
