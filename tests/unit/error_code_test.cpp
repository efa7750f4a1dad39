// The instance error category, its codes and the library's build constants.
#include <cstring>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include <tav/instance/error_code.hpp>
#include <tav/instance/version.hpp>

namespace ti = tav::instance;

// Checks the error codes through their accessors and their category, then the library's build
// constants. A table pairs each code with its number and text, and one loop compares value,
// message, category and truth value. The later tests cover what the table cannot show: object
// identity, the unusual category name, the difference from a default error code, and message
// lookups outside the range. The tests share no state of their own and can run in any order.
TEST(ErrorCategory, CodesHaveTheirValuesMessagesAndTheInstanceCategory) {
    struct row {
        const boost::system::error_code& code;
        int value;
        const char* message;
    };
    const row rows[] = {
        {ti::error_code::success(), 0, "success"},
        {ti::error_code::instance_version_file_error(), 1, "failed to open the instance version file"},
        {ti::error_code::instance_version_file_io_error(), 2,
         "failed to read from the instance version file"},
        {ti::error_code::instance_version_invalid(), 3,
         "the instance version file does not contain a valid version number"},
        {ti::error_code::instance_uuid_format_error(), 4,
         "the instance uuid file is not correctly formatted"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(r.value, r.code.value());
        EXPECT_EQ(r.message, r.code.message());
        EXPECT_EQ(&ti::error_code::get_category(), &r.code.category());
        EXPECT_EQ(r.value != 0, static_cast<bool>(r.code));
    }
}

TEST(ErrorCategory, NameIsTheWholeSignatureText) {
    EXPECT_STREQ("virtual const char* tav::instance::error_code::category_type::name() const",
                 ti::error_code::get_category().name());
}

TEST(ErrorCategory, AccessorsReturnTheSameObjectEveryTime) {
    EXPECT_EQ(&ti::error_code::success(), &ti::error_code::success());
    EXPECT_EQ(&ti::error_code::instance_uuid_format_error(), &ti::error_code::instance_uuid_format_error());
    EXPECT_EQ(&ti::error_code::get_category(), &ti::error_code::get_category());
}

TEST(ErrorCategory, SuccessIsNotTheSystemCategorysZero) {
    // Two codes are equal only when value and category both match. Both values here are 0, so
    // callers should test a code for truth instead of comparing it with a default one.
    EXPECT_NE(boost::system::error_code(), ti::error_code::success());
}

TEST(ErrorCategory, ValuesOutsideTheTableGiveAnEmptyMessage) {
    // 5 is one past the last code and -1 one below the first, so both edges of the lookup are
    // tried.
    EXPECT_EQ("", ti::error_code::get_category().message(5));
    EXPECT_EQ("", ti::error_code::get_category().message(-1));
    EXPECT_EQ("the instance version file does not contain a valid version number",
              ti::error_code::get_category().message(3));
}

TEST(LibraryVersion, IsOnePointOneAndTheBuildTextsHaveTheirForms) {
    EXPECT_EQ(ti::VersionNumber(1, 1, 0), ti::version());
    EXPECT_STREQ("bin/korv64/libqozel_instance.so", libqozel_instance_relative_path);
    EXPECT_EQ(11u, std::strlen(libqozel_instance_build_date));
    // The day is padded with a space, so day 5 reads " 5" and the length stays 3+1+2+1+4 = 11.
    EXPECT_TRUE(std::regex_match(libqozel_instance_build_date,
                                 std::regex("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-9]{4}")));
    EXPECT_TRUE(std::regex_match(libqozel_instance_version, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+")));
}
