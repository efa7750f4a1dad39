// remove_run_file and run_file_refusal: a file of the run goes only when it
// is a regular file, a socket or a link (the link itself), and everything
// else at its name is kept with its kind named.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include <tav/instance/run_file_removal.hpp>

namespace ti = tav::instance;

namespace {

// Binds a Unix socket at `path` and closes it, leaving the socket file.
bool make_socket_file(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

TEST(RunFileRemoval, RemovesByKind) {
    qozel_test::TempDir base;
    const std::string name = base.file("record"), target = base.file("target");
    qozel_test::write_file(target, "kept\n");
    struct {
        const char* kind;
        std::function<bool()> make;
        std::string refusal;  // empty: removed
    } const cases[] = {
        {"regular file", [&] { qozel_test::write_file(name, "1\n"); return true; }, ""},
        {"link", [&] { return ::symlink(target.c_str(), name.c_str()) == 0; }, ""},
        {"dangling link", [&] { return ::symlink(base.file("none").c_str(), name.c_str()) == 0; }, ""},
        {"socket", [&] { return make_socket_file(name); }, ""},
        {"folder", [&] { return ::mkdir(name.c_str(), 0755) == 0; }, "is a folder"},
        {"FIFO", [&] { return ::mkfifo(name.c_str(), 0644) == 0; }, "is a FIFO"},
        {"device", [&] { return ::geteuid() == 0 && ::mknod(name.c_str(), S_IFCHR | 0644, makedev(1, 7)) == 0; },
         "is a character device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        if (!c.make()) {
            if (std::string(c.kind) == "device" && ::geteuid() != 0) continue;  // mknod needs root
            FAIL() << "cannot make the " << c.kind << ": " << std::strerror(errno);
        }
        const ti::run_file f{tav::util::upath(name), "control endpoint record"};
        EXPECT_EQ(c.refusal.empty(), ti::run_file_refusal(f, base.upath()).empty());
        std::string refusal;
        EXPECT_EQ(c.refusal.empty(), ti::remove_run_file(f, base.upath(), refusal));
        struct stat st;
        if (c.refusal.empty()) {
            EXPECT_EQ("", refusal);
            EXPECT_NE(0, ::lstat(name.c_str(), &st));
        } else {
            EXPECT_EQ(name + " (control endpoint record) " + c.refusal +
                          ", not a file of the run, and is kept: only a regular file, a socket or a link is "
                          "deleted at that name",
                      refusal);
            ASSERT_EQ(0, ::lstat(name.c_str(), &st));
            ASSERT_EQ(0, S_ISDIR(st.st_mode) ? ::rmdir(name.c_str()) : ::unlink(name.c_str()));
        }
    }
    // What a link named is never touched, and a file gone is no error.
    EXPECT_EQ("kept\n", qozel_test::read_file(target));
    std::string refusal;
    EXPECT_TRUE(ti::remove_run_file({tav::util::upath(name), "start record"}, base.upath(), refusal));
}

// A file whose folder below the root is reached through a link is kept,
// and what the link leads to is untouched; outside the root a configured
// folder is reached by its path.
TEST(RunFileRemoval, NothingIsDeletedThroughALinkBelowTheRoot) {
    qozel_test::TempDir base, elsewhere;
    qozel_test::write_file(elsewhere.file("important.db"), "kept\n");
    ASSERT_EQ(0, ::symlink(elsewhere.str().c_str(), base.file("x").c_str()));
    std::string refusal;
    EXPECT_FALSE(ti::remove_run_file({tav::util::upath(base.file("x/important.db")), "master PID record"},
                                     base.upath(), refusal));
    EXPECT_EQ(base.file("x/important.db") + " (master PID record) lies behind a link (" + base.file("x") +
                  " is reached through one), and is kept: nothing is deleted through a link",
              refusal);
    EXPECT_EQ("kept\n", qozel_test::read_file(elsewhere.file("important.db")));
    EXPECT_TRUE(ti::remove_run_file({tav::util::upath(elsewhere.file("important.db")), "master PID record"},
                                    base.upath(), refusal));
    EXPECT_FALSE(qozel_test::exists(elsewhere.file("important.db")));
}
