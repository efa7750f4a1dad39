// The control endpoint and master PID records.
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

#include <tav/config/records.hpp>
#include <tav/util/filesystem.hpp>

using namespace tav;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using qozel_test::TempDir;

namespace {

// Checks the two small text files that record the control endpoint and the master PID, using real
// files in a temporary folder. Each test points a settings record at its own TempDir, so the
// record names resolve inside it. The file is then written by a scoped object or by hand, and read
// back through the matching config function. A scoped object keeps its file only while it lives,
// so inner blocks mark where the file must exist and where it must be gone.
config::ServerSettings settings_for(const TempDir& dir) {
    config::ServerSettings s;
    s.set_root(dir.upath());
    return s;
}

bool is_link(const std::string& path) {
    // lstat describes the link itself, where stat would describe its target. A failed call, such
    // as for a missing path, also gives false, so a false result alone does not prove that a plain
    // file is there.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

TEST(Records, EndpointRoundTripsThroughTheScopedRecord) {
    TempDir dir;
    const auto s = settings_for(dir);
    const struct {
        tcp::endpoint endpoint;
        const char* text;
    } cases[] = {
        {tcp::endpoint(make_address("127.0.0.1"), 4000), "127.0.0.1:4000\n"},
        {tcp::endpoint(make_address("::1"), 65535), "[::1]:65535\n"},
        {tcp::endpoint(make_address("fe80::1"), 1), "[fe80::1]:1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        {
            config::scoped_control_endpoint_file record(s, c.endpoint);
            // Comparing the raw text as well as the parsed value catches a writer and a reader
            // that agree on a wrong format.
            EXPECT_EQ(c.text, qozel_test::read_file(dir.file(".zel_control_endpoint")));
            EXPECT_EQ(c.endpoint, config::read_control_endpoint(s));
        }
        EXPECT_FALSE(qozel_test::exists(dir.file(".zel_control_endpoint")));
        EXPECT_THROW(config::read_control_endpoint(s), std::runtime_error);
    }
}

TEST(Records, MasterPidRoundTripsAndPurgeStylePlaceholdersLeaveNothing) {
    TempDir dir;
    const auto s = settings_for(dir);
    {
        config::scoped_master_pid_file record(s, 4242u);
        EXPECT_EQ("4242\n", qozel_test::read_file(dir.file(".zel_master_pid")));
        EXPECT_EQ(4242u, config::read_master_pid(s));
    }
    EXPECT_FALSE(qozel_test::exists(dir.file(".zel_master_pid")));

    // What purge does: overwrite with a placeholder and drop it at once.
    qozel_test::write_file(dir.file(".zel_master_pid"), "77\n");
    qozel_test::write_file(dir.file(".zel_control_endpoint"), "127.0.0.1:9\n");
    { config::scoped_master_pid_file(s, 0u); }
    { config::scoped_control_endpoint_file(s, tcp::endpoint(make_address("0.0.0.0"), 0)); }
    // Both placeholders are unnamed temporaries, destroyed at the end of their own statement, so
    // the hand-written records are replaced and removed before this check runs.
    EXPECT_FALSE(qozel_test::exists(dir.file(".zel_master_pid")));
    EXPECT_FALSE(qozel_test::exists(dir.file(".zel_control_endpoint")));
    // Listing the whole folder also catches a leftover under some other name, such as a temporary
    // file.
    EXPECT_TRUE(util::filesystem::list_directory(dir.upath()).empty());
}

TEST(Records, RecordNamesComeFromTheSettings) {
    TempDir dir;
    auto s = settings_for(dir);
    s.control_endpoint_file() = u"run/ep";
    s.master_pid_file() = u"run/pid";
    ASSERT_EQ(0, ::mkdir(dir.file("run").c_str(), 0755));
    // Both objects are declared after dir and so are destroyed before it, which lets them remove
    // their files while the folder still exists.
    config::scoped_control_endpoint_file ep(s, tcp::endpoint(make_address("10.1.2.3"), 80));
    config::scoped_master_pid_file pid(s, 9u);
    EXPECT_EQ("10.1.2.3:80\n", qozel_test::read_file(dir.file("run/ep")));
    EXPECT_EQ("9\n", qozel_test::read_file(dir.file("run/pid")));
}

TEST(Records, MalformedEndpointRecordsThrowNamingTheFile) {
    TempDir dir;
    const auto s = settings_for(dir);
    const std::string file = dir.file(".zel_control_endpoint");
    // Blanks and line ends around the record are accepted, and an IPv6 address may lack brackets
    // because the last colon splits off the port: "::1:8080" gives ::1 and 8080. Port 0 is
    // refused, as are a signed port, a host name and a second line.
    const struct {
        const char* content;
        const char* endpoint;  // null: rejected
        unsigned short port;
    } cases[] = {
        {"  127.0.0.1:80 \r\n", "127.0.0.1", 80},
        {"[::1]:8080", "::1", 8080},
        {"::1:8080\n", "::1", 8080},
        {"", nullptr, 0},
        {"127.0.0.1", nullptr, 0},
        {"127.0.0.1:0", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:+80", nullptr, 0},
        {":80", nullptr, 0},
        {"localhost:80", nullptr, 0},
        {"[::1:80", nullptr, 0},
        {"127.0.0.1:80\n10.0.0.1:81\n", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        qozel_test::write_file(file, c.content);
        if (c.endpoint != nullptr) {
            EXPECT_EQ(tcp::endpoint(make_address(c.endpoint), c.port), config::read_control_endpoint(s));
            continue;
        }
        // EXPECT_THROW would not give access to the message, which must contain the file's path in
        // single quotes. ADD_FAILURE does not stop the test, so the remaining rows still run.
        try {
            config::read_control_endpoint(s);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find("'" + file + "'")) << e.what();
        }
    }
}

TEST(Records, MalformedPidRecordsThrow) {
    TempDir dir;
    const auto s = settings_for(dir);
    const struct {
        const char* content;
        // Zero can stand for rejection because a record holding "0" is itself refused. The highest
        // accepted value is 4194304, with 4194305 just outside, and "0042" is read as decimal 42,
        // not as octal.
        unsigned value;  // 0: rejected
    } cases[] = {
        {"1\n", 1}, {" 4194304 ", 4194304}, {"0042\n", 42}, {"", 0},         {"0", 0},
        {"4194305", 0}, {"-1", 0},      {"12a", 0},    {"99999999999", 0}, {"1 2", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        qozel_test::write_file(dir.file(".zel_master_pid"), c.content);
        if (c.value != 0) {
            EXPECT_EQ(c.value, config::read_master_pid(s));
        } else {
            EXPECT_THROW(config::read_master_pid(s), std::runtime_error);
        }
    }
}

TEST(Records, ALinkPlantedAtARecordNameIsReplacedNeverFollowed) {
    TempDir dir;
    const auto s = settings_for(dir);
    qozel_test::write_file(dir.file("precious"), "keep\n");
    // Both links lead to the same file, so a write through either one would change its "keep"
    // text.
    ASSERT_EQ(0, ::symlink(dir.file("precious").c_str(), dir.file(".zel_master_pid").c_str()));
    ASSERT_EQ(0, ::symlink(dir.file("precious").c_str(), dir.file(".zel_control_endpoint").c_str()));

    // Reading does not look through the link either.
    EXPECT_THROW(config::read_master_pid(s), std::runtime_error);
    {
        config::scoped_master_pid_file pid(s, 5u);
        config::scoped_control_endpoint_file ep(s, tcp::endpoint(make_address("127.0.0.1"), 7));
        EXPECT_FALSE(is_link(dir.file(".zel_master_pid")));
        EXPECT_FALSE(is_link(dir.file(".zel_control_endpoint")));
        EXPECT_EQ("5\n", qozel_test::read_file(dir.file(".zel_master_pid")));
        EXPECT_EQ("keep\n", qozel_test::read_file(dir.file("precious")));
    }
    EXPECT_FALSE(qozel_test::exists(dir.file(".zel_master_pid")));
    EXPECT_FALSE(qozel_test::exists(dir.file(".zel_control_endpoint")));
    // Destroying the records must remove the entries at the record names and leave the former link
    // target alone.
    EXPECT_EQ("keep\n", qozel_test::read_file(dir.file("precious")));
}

TEST(Records, FailedWritesThrowAndLeaveNoTemporaryFile) {
    TempDir dir;
    // A folder at the name cannot be replaced by a file.
    ASSERT_EQ(0, ::mkdir(dir.file("taken").c_str(), 0755));
    // The file inside makes the folder non-empty, and its content shows at the end that the failed
    // writes left the folder's contents alone.
    qozel_test::write_file(dir.file("taken/inside"), "x");
    EXPECT_THROW(config::write_file_replacing(dir.upath() / u"taken", "1\n"), std::system_error);
    EXPECT_THROW(config::write_file_replacing(dir.upath() / u"missing" / u"f", "1\n"), std::system_error);

    auto s = settings_for(dir);
    s.master_pid_file() = u"taken";
    EXPECT_THROW(config::scoped_master_pid_file(s, 3u), std::system_error);

    const auto entries = util::filesystem::list_directory(dir.upath());
    // Only the folder made above may remain; a temporary file left beside it would raise the
    // count. The assertion is fatal because front() on an empty list is undefined.
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(u"taken", entries.front().name);
    EXPECT_EQ("x", qozel_test::read_file(dir.file("taken/inside")));
}
