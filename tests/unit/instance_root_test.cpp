// instance_root: the folder opened once, the path the kernel resolved for
// it, who may change a name on that path, and files inside it opened
// without following links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pwd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include <tav/instance/instance_root.hpp>
#include <tav/instance/owner.hpp>

namespace ti = tav::instance;

namespace {

void make_folder(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    ASSERT_EQ(0, ::mkdir(path.c_str(), 0700)) << path;
    ASSERT_EQ(0, ::chown(path.c_str(), uid, gid)) << path;
    ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
}

ti::instance_root open_root(const std::string& path) { return ti::instance_root(tav::util::upath(path)); }

}  // namespace

// The path is the kernel's, whatever the spelling it was opened by: a link
// followed, then "..", from where the link leads.
TEST(InstanceRoot, PathIsTheOneTheKernelResolved) {
    qozel_test::TempDir base;
    ASSERT_EQ(0, ::mkdir(base.file("elsewhere").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(base.file("elsewhere/sub").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(base.file("elsewhere/B").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(base.file("B").c_str(), 0755));
    ASSERT_EQ(0, ::symlink(base.file("elsewhere/sub").c_str(), base.file("L").c_str()));

    const auto root = open_root(base.file("L/../B"));
    EXPECT_EQ(base.file("elsewhere/B"), root.path().native());
    EXPECT_EQ(base.file("L/../B"), root.opened_by().native());
    struct stat st;
    ASSERT_EQ(0, ::stat(base.file("elsewhere/B").c_str(), &st));
    EXPECT_EQ(st.st_ino, root.inode());
    EXPECT_EQ(st.st_dev, root.device());

    try {
        open_root(base.file("missing"));
        ADD_FAILURE() << "a missing folder opened";
    } catch (const std::system_error& e) {
        EXPECT_EQ(ENOENT, e.code().value());
        EXPECT_NE(std::string::npos, std::string(e.what()).find(base.file("missing"))) << e.what();
    }
}

// Who may change a name on the path decides whether root may act through
// it: root and the user acted as may, anyone else may not.
TEST(InstanceRoot, PathRefusalNamesWhoCouldChangeThePath) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to other users";
    qozel_test::TempDir base;
    ASSERT_EQ(0, ::chmod(base.str().c_str(), 0755));
    const uid_t other = 54321, owner = 54323;
    make_folder(base.file("root"), 0755);
    make_folder(base.file("root/inst"), 0755, owner, owner);
    make_folder(base.file("users"), 0755, other, other);
    make_folder(base.file("users/inst"), 0755, owner, owner);
    make_folder(base.file("owners"), 0755, owner, owner);
    make_folder(base.file("owners/inst"), 0755, owner, owner);
    make_folder(base.file("group"), 0775, 0, 54322);
    make_folder(base.file("group/inst"), 0755);
    make_folder(base.file("world"), 0777);
    make_folder(base.file("world/inst"), 0755);
    make_folder(base.file("sticky"), 01777);
    make_folder(base.file("sticky/roots"), 0755);
    make_folder(base.file("sticky/others"), 0755, other, other);
    make_folder(base.file("sticky/owners"), 0755, owner, owner);
    struct {
        const char* root;
        uid_t acting;
        std::string refusal;  // a part of the text, empty for none
    } const cases[] = {
        {"root/inst", 0, ""},
        {"root/inst", owner, ""},
        {"users/inst", 0, base.file("users") + " belongs to uid 54321"},
        {"users/inst", owner, base.file("users") + " belongs to uid 54321"},
        {"owners/inst", owner, ""},
        {"owners/inst", 0, base.file("owners") + " belongs to uid 54323"},
        {"group/inst", 0, base.file("group") + " may be written by the members of gid 54322"},
        {"world/inst", 0, base.file("world") + " may be written by every user"},
        {"sticky/roots", 0, ""},
        {"sticky/owners", owner, ""},
        {"sticky/others", 0, base.file("sticky/others") + " belongs to uid 54321, who may replace it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " acting as " + std::to_string(c.acting));
        const std::string refusal = open_root(base.file(c.root)).path_refusal(c.acting);
        if (c.refusal.empty()) {
            EXPECT_EQ("", refusal);
        } else {
            EXPECT_NE(std::string::npos, refusal.find(c.refusal)) << refusal;
        }
    }
}

// A path that no longer leads to the folder opened, by a folder or a link
// put in its place, is refused; the opened folder itself is still reached.
TEST(InstanceRoot, PathRefusalSeesTheFolderReplaced) {
    qozel_test::TempDir base;
    for (const bool by_link : {false, true}) {
        SCOPED_TRACE(by_link ? "a link" : "a folder");
        const std::string inst = base.file("inst"), moved = base.file(by_link ? "moved-l" : "moved-f");
        ASSERT_EQ(0, ::mkdir(inst.c_str(), 0755));
        const auto root = open_root(inst);
        ASSERT_EQ("", root.path_refusal(::geteuid()));
        ASSERT_EQ(0, ::rename(inst.c_str(), moved.c_str()));
        if (by_link) {
            ASSERT_EQ(0, ::symlink(moved.c_str(), inst.c_str()));
        } else {
            ASSERT_EQ(0, ::mkdir(inst.c_str(), 0755));
        }
        const std::string refusal = root.path_refusal(::geteuid());
        EXPECT_NE(std::string::npos, refusal.find(inst + " no longer")) << refusal;
        ASSERT_EQ(0, by_link ? ::unlink(inst.c_str()) : ::rmdir(inst.c_str()));
    }
}

// Files inside the root are opened relative to it, and a link at any step,
// or a name that leaves the root, is refused.
TEST(InstanceRoot, OpenInsideFollowsNoLink) {
    qozel_test::TempDir base;
    ASSERT_EQ(0, ::mkdir(base.file("inst").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(base.file("inst/run").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(base.file("outside").c_str(), 0755));
    qozel_test::write_file(base.file("inst/run/pid"), "42\n");
    qozel_test::write_file(base.file("outside/secret"), "secret\n");
    ASSERT_EQ(0, ::symlink(base.file("outside").c_str(), base.file("inst/x").c_str()));
    ASSERT_EQ(0, ::symlink(base.file("outside/secret").c_str(), base.file("inst/run/link").c_str()));
    const auto root = open_root(base.file("inst"));
    struct {
        const char* relative;
        int error;  // 0: opens
    } const cases[] = {
        {"run/pid", 0},
        {"./run//pid", 0},
        {"x/secret", ELOOP},
        {"run/link", ELOOP},
        {"x", ELOOP},
        {"../outside/secret", EXDEV},
        {"run/../../outside/secret", EXDEV},
        {"/etc/passwd", EINVAL},
        {"run/none", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        errno = 0;
        const int fd = root.open_inside(c.relative, O_RDONLY);
        const int err = errno;
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(c.error, fd >= 0 ? 0 : err);
    }
    // A file made inside, exclusively.
    const int fd = root.open_inside("run/new", O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
    struct stat st;
    ASSERT_EQ(0, ::stat(base.file("inst/run/new").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    EXPECT_EQ(-1, root.open_inside("run/new", O_WRONLY | O_CREAT | O_EXCL, 0640));
    EXPECT_EQ(EEXIST, errno);
}

// Root never decides on a group 0 for another user: a UID without a
// password entry whose folder belongs to group 0 is refused with a message.
TEST(InstanceRoot, OwnerWithGroupZeroIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (::getpwuid(54321) != nullptr) GTEST_SKIP() << "uid 54321 has a password entry here";
    qozel_test::TempDir base;
    make_folder(base.file("inst"), 0755, 54321, 0);
    const auto root = open_root(base.file("inst"));
    try {
        ti::owner_of(root);
        ADD_FAILURE() << "group 0 was accepted";
    } catch (const ti::owner_identity_error& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("uid 54321 (gid 0), the owner of " +
                                                                base.file("inst") + ": the user has no password "
                                                                                    "entry and the folder belongs "
                                                                                    "to group 0"))
            << e.what();
    }
    make_folder(base.file("own"), 0755, 54321, 54322);
    EXPECT_EQ(54322u, ti::owner_of(open_root(base.file("own"))).gid);
}
