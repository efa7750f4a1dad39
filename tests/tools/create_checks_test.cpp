// The checks zel-create makes before it writes: which --http values it
// takes (and how it stores them), and which folders it refuses.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "../../tools/create_checks.hpp"
#include "support/fixtures.hpp"

namespace {

struct accepted_case {
    const char* text;
    const char* host;
    const char* port;
};

TEST(HttpAddress, AcceptsAddressesAndStoresThemPlainly) {
    const std::string long_label(63, 'a');
    const std::string long_name = long_label + "." + long_label + "." + long_label + "." + std::string(61, 'b');
    ASSERT_EQ(253u, long_name.size());
    const accepted_case cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", "8080"},
        {":41051", "", "41051"},
        {"[::1]:8080", "[::1]", "8080"},
        {"[2001:db8::7]:1", "[2001:db8::7]", "1"},
        {"localhost:65535", "localhost", "65535"},
        {"web-1.example.org:80", "web-1.example.org", "80"},
        {"0.0.0.0:00080", "0.0.0.0", "80"},
    };
    for (const auto& c : cases) {
        zel::http_address a;
        EXPECT_EQ("", zel::parse_http_address(c.text, a)) << c.text;
        EXPECT_EQ(c.host, a.host) << c.text;
        EXPECT_EQ(c.port, a.port) << c.text;
    }
    zel::http_address a;
    EXPECT_EQ("", zel::parse_http_address(long_name + ":1", a));
    EXPECT_EQ(long_name, a.host);
}

TEST(HttpAddress, RefusesWhatCannotBeAnAddressAndSaysWhy) {
    const struct {
        std::string text;
        const char* reason;  // a part of the reason
    } cases[] = {
        {"1.2.3.4:5:6", "the host '1.2.3.4:5' holds a colon"},
        {"::1:8080", "holds a colon"},
        {"host", "no colon"},
        {"host:", "the port '' is not a decimal number"},
        {"host:http", "the port 'http' is not a decimal number"},
        {"host:+80", "is not a decimal number"},
        {"host:0", "the port 0 is not from 1 to 65535"},
        {"host:65536", "the port 65536 is not from 1 to 65535"},
        {"host:1000000000000000000000", "is not from 1 to 65535"},
        {"[::1:8080", "is not an IPv6 address in brackets"},
        {"[127.0.0.1]:80", "is not an IPv6 address in brackets"},
        {"[fe80::1%eth0]:80", "is not an IPv6 address in brackets"},
        {"1.2.3.256:80", "is not an IPv4 address"},
        {"127.1:80", "shorthand form"},
        {"0x7f.1:80", "shorthand form"},
        {std::string(300, 'a') + ":80", "300 characters long, longer than the 253"},
        {std::string(64, 'a') + ".org:80", "64 characters long, longer than the 63"},
        {"a..b:80", "empty label"},
        {"example.org.:80", "empty label"},
        {"-web.org:80", "begins or ends with a hyphen"},
        {"web_1:80", "holds a character other than"},
        {"a b:80", "holds a character other than"},
        {"h\"<x>:80", "holds a character other than"},
    };
    for (const auto& c : cases) {
        zel::http_address a{"kept", "1"};
        const std::string reason = zel::parse_http_address(c.text, a);
        EXPECT_NE(std::string::npos, reason.find(c.reason)) << c.text << ": " << reason;
        EXPECT_EQ("kept", a.host) << c.text;
    }
}

TEST(CreationRefusal, NeverTheRootFolderWhateverItIsCalled) {
    qozel_test::TempDir dir;
    const std::string link = dir.file("to-root");
    ASSERT_EQ(0, ::symlink("/", link.c_str()));
    for (const std::string& root : {std::string("/"), std::string("//"), std::string("/.."), std::string("/./"), link}) {
        const std::string refusal = zel::creation_refusal(root, "SHOWN");
        EXPECT_EQ(0u, refusal.find("zel-create does not make an instance in the file system's root folder (SHOWN "
                                   "is /).\n"))
            << root << ": " << refusal;
    }
}

TEST(CreationRefusal, OnlyANewOrEmptyFolder) {
    qozel_test::TempDir dir;
    EXPECT_EQ("", zel::creation_refusal(dir.file("new"), "NEW"));
    EXPECT_EQ("", zel::creation_refusal(dir.file("new/deeper"), "NEW"));
    ASSERT_EQ(0, ::mkdir(dir.file("empty").c_str(), 0755));
    EXPECT_EQ("", zel::creation_refusal(dir.file("empty"), "EMPTY"));

    qozel_test::write_file(dir.file("busy/notes.txt"), "x");
    qozel_test::write_file(dir.file("busy/.hidden"), "x");
    EXPECT_EQ("BUSY is not empty: it holds .hidden and notes.txt.\nzel-create makes an instance only in a new or "
              "empty folder: give another one, or empty this one.",
              zel::creation_refusal(dir.file("busy"), "BUSY"));
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) qozel_test::write_file(dir.file("full/") + name, "");
    EXPECT_EQ(0u, zel::creation_refusal(dir.file("full"), "FULL")
                      .find("FULL is not empty: it holds a, b, c, d, e and 2 more.\n"));

    qozel_test::write_file(dir.file("inst/config/main_config"), "<c/>");
    EXPECT_EQ("An instance already exists at INST (it has config/main_config); zel-create does not overwrite it.",
              zel::creation_refusal(dir.file("inst"), "INST"));
    qozel_test::write_file(dir.file("file"), "");
    EXPECT_EQ("FILE is there and is not a folder; zel-create makes an instance in a folder.",
              zel::creation_refusal(dir.file("file"), "FILE"));
}

}  // namespace
