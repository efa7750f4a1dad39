// Reading an instance's format version file.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include <tav/instance/error_code.hpp>
#include <tav/instance/instance_files.hpp>

namespace ti = tav::instance;
using qozel_test::TempDir;

namespace {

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
    EXPECT_TRUE(ec == ti::error_code::instance_version_file_io_error() ||
                ec == ti::error_code::instance_version_file_error())
        << ec.message();
    EXPECT_NE(std::string::npos, out.str().find(dir.file(".zel_version")));
}
