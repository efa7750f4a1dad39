// The PID folder as a kill or the identity rule reads it: which entries give
// an ID, read through one descriptor of the folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "run_records.hpp"
#include "support/fixtures.hpp"

namespace td = tav::instance::detail;
using qozel_test::TempDir;
using qozel_test::write_file;

namespace {

// Each entry's ID as the file reader gives it (0 for one that holds none or
// is not read), and whether the walk hands it on as a PID file.
TEST(PidFolder, ReadsRegularFilesOnlyAndTheStartOfALongOne) {
    TempDir dir;
    const std::string run = dir.file("run");
    ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
    write_file(dir.file("elsewhere.pid"), "4321\n");
    struct entry {
        const char* name;
        const char* content;  // nullptr: made below, not written
        long pid;
        bool listed;
    };
    const std::string long_text = "  77\n" + std::string(10000, 'x');
    const entry table[] = {
        {"worker_1.pid", "1234\n", 1234, true},
        {"worker_2.pid", " 56 ", 56, true},
        {"worker_3.pid", "", 0, false},
        {"worker_4.pid", "abc\n", 0, false},
        {"worker_5.pid", long_text.c_str(), 77, true},
        {"logger.pid", "99", 99, true},
        {"worker_6.pid", nullptr, 0, false},  // a link to a PID file: not read through
        {"worker_7.pid", nullptr, 0, false},  // a FIFO: neither read nor waited on
        {"worker_8.pid", nullptr, 0, false},  // a folder
        {"notes.txt", "555\n", 555, false},  // a number, but no PID file's name
    };
    for (const auto& e : table)
        if (e.content) write_file(run + "/" + e.name, e.content);
    ASSERT_EQ(::symlink(dir.file("elsewhere.pid").c_str(), (run + "/worker_6.pid").c_str()), 0);
    ASSERT_EQ(::mkfifo((run + "/worker_7.pid").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir((run + "/worker_8.pid").c_str(), 0755), 0);

    const int folder = ::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    std::map<std::string, long> expected;
    for (const auto& e : table) {
        EXPECT_EQ(td::read_pid_file_at(folder, e.name), e.pid) << e.name;
        if (e.listed) expected[e.name] = e.pid;
    }
    ::close(folder);

    std::map<std::string, long> seen;
    std::map<std::string, std::string> roles;
    td::for_each_pid_file(tav::util::upath(run), [&](const char* name, const std::string& role, long pid) {
        seen[name] = pid;
        roles[name] = role;
    });
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(roles["logger.pid"], "logger");
    EXPECT_EQ(roles["worker_1.pid"], "worker");
}

// A PID folder that is a link, or is not there, names no process.
TEST(PidFolder, ALinkAtTheFolderOrNoFolderNamesNothing) {
    TempDir dir;
    const std::string real = dir.file("real");
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    write_file(real + "/worker_1.pid", "1234\n");
    ASSERT_EQ(::symlink(real.c_str(), dir.file("run").c_str()), 0);
    for (const std::string& folder : {dir.file("run"), dir.file("missing")}) {
        int visits = 0;
        td::for_each_pid_file(tav::util::upath(folder), [&](const char*, const std::string&, long) { ++visits; });
        EXPECT_EQ(visits, 0) << folder;
    }
    int visits = 0;
    td::for_each_pid_file(tav::util::upath(real), [&](const char*, const std::string&, long) { ++visits; });
    EXPECT_EQ(visits, 1);
}

}  // namespace
