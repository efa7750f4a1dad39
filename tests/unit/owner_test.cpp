// act_as_owner and owner_of: which identity a caller acts with on an
// instance, that root takes the owner's for good, and that a failure or a
// process that could get root back is reported. Every case that changes an
// identity runs in a child process of its own.
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/fixtures.hpp"
#include "support/instance_fixture.hpp"
#include <tav/config/records.hpp>
#include <tav/instance/Controller.hpp>
#include <tav/instance/owner.hpp>
#include <tav/util/filesystem.hpp>

namespace ti = tav::instance;

namespace {

// Gives the instance folder and everything in it to `uid`:`gid`.
void give_instance(const qozel_test::InstanceDir& instance, uid_t uid, gid_t gid) {
    for (const char* name : {"", "/.zel_version", "/config", "/config/main_config"}) {
        ASSERT_EQ(0, ::chown((instance.str() + name).c_str(), uid, gid)) << name;
    }
}

// "ruid euid suid / rgid egid sgid / groups..." of this process.
std::string identity_text() {
    uid_t r, e, s;
    gid_t rg, eg, sg;
    ::getresuid(&r, &e, &s);
    ::getresgid(&rg, &eg, &sg);
    std::ostringstream out;
    out << r << " " << e << " " << s << " / " << rg << " " << eg << " " << sg << " /";
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    for (int i = 0; i < n; ++i) out << " " << groups[static_cast<std::size_t>(i)];
    return out.str();
}

std::string describe(const ti::owner_identity& id) {
    return std::string(id.changed ? "changed" : "kept") + " " + std::to_string(id.uid) + ":" +
           std::to_string(id.gid) + " '" + id.user + "'";
}

// Removes a capability from the effective set of this process.
bool drop_effective(int capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[capability / 32].effective &= ~(1u << (capability % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs `body` in a child and returns what it wrote, expecting exit 0.
std::string in_child(const std::function<int(int)>& body) {
    qozel_test::Child child(body);
    std::string output;
    EXPECT_EQ(0, child.finish(output, std::chrono::seconds(60))) << output;
    return output;
}

// Root on another user's instance becomes that user for good: groups,
// group and user, and everything the library creates afterwards is the
// owner's, usable by the owner alone.
TEST(ActAsOwner, RootTakesTheOwnersIdentityForGood) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const passwd* nobody = ::getpwuid(65534);
    if (nobody == nullptr) GTEST_SKIP() << "no password entry for uid 65534";
    const std::string name = nobody->pw_name;
    const gid_t gid = nobody->pw_gid;
    qozel_test::InstanceDir instance;
    give_instance(instance, 65534, 65534);

    const std::string output = in_child([&](int fd) {
        const auto id = ti::act_as_owner(instance.upath());
        std::string text = describe(id) + "\n" + identity_text() + "\n";
        text += ::setuid(0) == 0 ? "root came back\n" : "root is gone\n";
        boost::asio::io_service io;
        ti::Controller c(io, instance.upath(), nullptr);
        const auto lock = c.acquire_exclusive_scoped_lock("START", boost::none);
        tav::config::scoped_master_pid_file pid(c.settings(), 4242);
        tav::util::filesystem::create_folders(instance.upath() / u"run" / u"deep");
        // The files that go with the lock and the record are looked at
        // while they exist.
        for (const char* file : {".zel_pending", ".zel_master_pid"}) {
            struct stat st;
            if (::lstat(instance.file(file).c_str(), &st) != 0) return 1;
            text += std::string(file) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + "\n";
        }
        qozel_test::write_text(fd, text);
        return 0;
    });
    const std::string ids = std::to_string(65534) + " " + std::to_string(65534) + " " + std::to_string(65534);
    const std::string gids = std::to_string(gid) + " " + std::to_string(gid) + " " + std::to_string(gid);
    EXPECT_EQ("changed 65534:" + std::to_string(gid) + " '" + name + "'\n" + ids + " / " + gids + " / " +
                  std::to_string(gid) + "\nroot is gone\n.zel_pending 65534:" + std::to_string(gid) +
                  "\n.zel_master_pid 65534:" + std::to_string(gid) + "\n",
              output);
    for (const char* file : {".zel_lock", "uuid", "run", "run/deep"}) {
        struct stat st;
        ASSERT_EQ(0, ::lstat(instance.file(file).c_str(), &st)) << file;
        EXPECT_EQ(65534u, st.st_uid) << file;
        EXPECT_EQ(gid, st.st_gid) << file;
    }
}

// Only root on another user's existing instance changes identity; the
// identity owner_of names is the one act_as_owner then has.
TEST(ActAsOwner, EveryOtherCallerKeepsItsIdentity) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    qozel_test::InstanceDir roots, others;
    give_instance(others, 1234, 1234);
    ASSERT_EQ(0, ::chmod(others.str().c_str(), 0755));
    struct {
        const char* what;
        bool as_nobody;
        std::string root;
        std::string expected;
    } const cases[] = {
        {"root's own instance", false, roots.str(), "kept 0:0 ''"},
        {"a root not made yet", false, roots.file("new/inst"), "kept 0:0 ''"},
        {"a user other than root", true, others.str(), "kept 65534:65534 ''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string output = in_child([&](int fd) {
            if (c.as_nobody && !qozel_test::become_nobody()) return 1;
            const std::string before = identity_text();
            const std::string told = describe(ti::owner_of(tav::util::upath(c.root)));
            const std::string taken = describe(ti::act_as_owner(tav::util::upath(c.root)));
            const bool same = identity_text() == before;
            qozel_test::write_text(fd, told + "\n" + taken + "\n" + (same ? "same" : "changed"));
            return 0;
        });
        EXPECT_EQ(c.expected + "\n" + c.expected + "\nsame", output);
    }
}

// A UID with no password entry: its group is the folder's, and that group
// is the only supplementary one.
TEST(ActAsOwner, AUserWithoutAPasswordEntryGetsTheFoldersGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const uid_t uid = 54321;
    if (::getpwuid(uid) != nullptr) GTEST_SKIP() << "uid 54321 has a password entry here";
    qozel_test::InstanceDir instance;
    give_instance(instance, uid, 54322);
    const std::string output = in_child([&](int fd) {
        const auto id = ti::act_as_owner(instance.upath());
        qozel_test::write_text(fd, describe(id) + "\n" + identity_text());
        return 0;
    });
    EXPECT_EQ("changed 54321:54322 ''\n54321 54321 54321 / 54322 54322 54322 / 54322", output);
}

// A step that fails and a change that would leave root within reach are
// both errors that say what failed and what to do.
TEST(ActAsOwner, FailuresAndAReversibleChangeAreReported) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    qozel_test::InstanceDir instance;
    give_instance(instance, 54321, 54322);
    const std::string prefix = "cannot act as ";
    struct {
        const char* what;
        std::function<bool()> prepare;
        std::string reason;
    } const cases[] = {
        // Without the capability to set groups, the first step fails and
        // nothing changes.
        {"no setgid capability", [] { return drop_effective(CAP_SETGID); },
         "setgroups failed (Operation not permitted)"},
        // Secure bits that keep the capabilities across the change of user:
        // the change goes through, but root could be had back.
        {"capabilities kept",
         [] { return ::prctl(PR_SET_SECUREBITS, 1 << 2 /* SECBIT_NO_SETUID_FIXUP */, 0, 0, 0) == 0; },
         "root's user ID could be had back after the change"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string output = in_child([&](int fd) {
            if (!c.prepare()) return 1;
            try {
                ti::act_as_owner(instance.upath());
                qozel_test::write_text(fd, "no error");
            } catch (const ti::owner_identity_error& e) {
                qozel_test::write_text(fd, std::string(e.what()) + "\n" + std::to_string(e.code().value()));
            }
            return 0;
        });
        EXPECT_EQ(0u, output.find(prefix + "uid 54321 (gid 54322), the owner of " + instance.str() + ": " +
                                  c.reason))
            << output;
        EXPECT_NE(std::string::npos, output.find("Run the tool as that user")) << output;
        EXPECT_EQ(std::to_string(EPERM), output.substr(output.rfind('\n') + 1)) << output;
    }
}

}  // namespace
