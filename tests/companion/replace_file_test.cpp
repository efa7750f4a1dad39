// Replacing a file whole through a temporary file renamed over it: what is
// replaced, what is refused, and that a failure leaves the target as it was
// and no temporary file behind.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

#include <tav/util/replace_file.hpp>

namespace ufs = tav::util::filesystem;
using qozel_test::TempDir;
using qozel_test::read_file;
using qozel_test::write_file;

namespace {

// The names in `folder`, "." and ".." left out.
std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(dir);
    return names;
}

struct stat lstat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Sets the umask for one scope and puts the old one back.
class umask_scope {
public:
    explicit umask_scope(mode_t mask) : old_(::umask(mask)) {}
    ~umask_scope() { ::umask(old_); }
    umask_scope(const umask_scope&) = delete;
    umask_scope& operator=(const umask_scope&) = delete;

private:
    mode_t old_;
};

ufs::replace_options options_of(ufs::durability durable, ufs::replaceable target, mode_t mode = 0644,
                                ufs::mode_rule taken = ufs::mode_rule::less_umask) {
    ufs::replace_options o;
    o.durable = durable;
    o.target = target;
    o.mode = mode;
    o.mode_taken = taken;
    return o;
}

TEST(ReplaceFile, ReplacesOrRefusesWhatIsAtTheNameAndAFailureLeavesItAndNoTemporary) {
    using ufs::durability;
    using ufs::replaceable;
    using ufs::replace_step;
    // What each case puts at "target" in a fresh folder (which also holds
    // "aimed", the file a link points to).
    const auto nothing = [](const TempDir&) {};
    const auto regular = [](const TempDir& d) { write_file(d.file("target"), "old text, longer than the new\n"); };
    const auto link = [](const TempDir& d) {
        ASSERT_EQ(::symlink(d.file("aimed").c_str(), d.file("target").c_str()), 0);
    };
    const auto fifo = [](const TempDir& d) { ASSERT_EQ(::mkfifo(d.file("target").c_str(), 0644), 0); };
    const auto folder = [](const TempDir& d) { ASSERT_EQ(::mkdir(d.file("target").c_str(), 0755), 0); };
    const struct {
        const char* what;
        std::function<void(const TempDir&)> put;
        const char* leaf;  // the path given, below the folder
        ufs::replace_options options;
        bool replaced;
        mode_t mode;                 // of the new file, when replaced
        replace_step step;           // when refused or failed
        int error;                   // the error code then
        mode_t found;                // the kind the error reports then
    } cases[] = {
        {"a new file, umask taken", nothing, "target", options_of(durability::none, replaceable::anything, 0666),
         true, 0644, {}, 0, 0},
        {"a regular file replaced, mode exact, all synced", regular, "target",
         options_of(durability::file_and_folder, replaceable::regular_file, 0640, ufs::mode_rule::exact), true, 0640,
         {}, 0, 0},
        {"a regular file replaced, file synced", regular, "target",
         options_of(durability::file, replaceable::anything), true, 0644, {}, 0, 0},
        {"a link replaced, not followed", link, "target", options_of(durability::none, replaceable::anything), true,
         0644, {}, 0, 0},
        {"a link refused", link, "target", options_of(durability::file, replaceable::regular_file), false, 0,
         replace_step::refusing, EEXIST, S_IFLNK},
        {"a FIFO refused", fifo, "target", options_of(durability::none, replaceable::regular_file), false, 0,
         replace_step::refusing, EEXIST, S_IFIFO},
        {"a folder refused", folder, "target", options_of(durability::file_and_folder, replaceable::regular_file),
         false, 0, replace_step::refusing, EEXIST, S_IFDIR},
        // Not refused beforehand: the temporary file is written, the rename
        // over a folder fails, and the temporary file goes.
        {"a folder that the rename cannot replace", folder, "target",
         options_of(durability::file, replaceable::anything), false, 0, replace_step::renaming, EISDIR, 0},
        {"a folder that does not exist", nothing, "missing/target",
         options_of(durability::file_and_folder, replaceable::anything), false, 0, replace_step::opening_folder,
         ENOENT, 0},
        {"a path that names a folder", nothing, "target/", options_of(durability::none, replaceable::anything), false,
         0, replace_step::naming, EISDIR, 0},
    };
    const umask_scope mask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        write_file(dir.file("aimed"), "aimed at\n");
        c.put(dir);
        const std::set<std::string> before = names_in(dir.str());
        const struct stat old = lstat_of(dir.file("aimed"));
        struct stat was {};
        const bool had = ::lstat(dir.file("target").c_str(), &was) == 0;
        const std::string old_text = had && S_ISREG(was.st_mode) ? read_file(dir.file("target")) : "";
        try {
            ufs::replace_file(tav::util::upath(dir.file(c.leaf)), "new\n", c.options);
            EXPECT_TRUE(c.replaced) << "replaced";
            const struct stat now = lstat_of(dir.file("target"));
            EXPECT_TRUE(S_ISREG(now.st_mode));
            EXPECT_EQ(now.st_mode & 07777, c.mode);
            if (had) {
                EXPECT_NE(now.st_ino, was.st_ino);
            }
            EXPECT_EQ(read_file(dir.file("target")), "new\n");
            std::set<std::string> expected = before;
            expected.insert("target");
            EXPECT_EQ(names_in(dir.str()), expected);
        } catch (const ufs::replace_file_error& e) {
            EXPECT_FALSE(c.replaced) << e.what();
            EXPECT_EQ(e.step(), c.step) << e.what();
            EXPECT_EQ(e.code().value(), c.error) << e.what();
            EXPECT_EQ(e.found() & S_IFMT, c.found) << e.what();
            EXPECT_NE(std::string(e.what()).find(dir.file(c.leaf)), std::string::npos) << e.what();
            // What was at the name is there as it was, nothing was added.
            EXPECT_EQ(names_in(dir.str()), before);
            if (had) {
                const struct stat now = lstat_of(dir.file("target"));
                EXPECT_EQ(now.st_ino, was.st_ino);
                EXPECT_EQ(now.st_mode, was.st_mode);
                if (S_ISREG(was.st_mode)) {
                    EXPECT_EQ(read_file(dir.file("target")), old_text);
                }
                if (S_ISDIR(was.st_mode)) {
                    EXPECT_TRUE(names_in(dir.file("target")).empty());
                }
            }
        }
        // A link's target is never written through.
        EXPECT_EQ(read_file(dir.file("aimed")), "aimed at\n");
        EXPECT_EQ(lstat_of(dir.file("aimed")).st_ino, old.st_ino);
    }
}

// Puts a file size limit on the process for one scope (a write past it
// fails with EFBIG, SIGXFSZ ignored) and lifts it again.
class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lower = old_;
        lower.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~file_size_limit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;

private:
    rlimit old_{};
    sighandler_t old_handler_;
};

TEST(ReplaceFile, AWriteThatFailsPartWayLeavesTheOldContentAndNoTemporary) {
    const TempDir dir;
    write_file(dir.file("target"), "old\n");
    const std::string big(64 * 1024, 'x');
    for (const auto durable : {ufs::durability::none, ufs::durability::file_and_folder}) {
        try {
            const file_size_limit limit(4096);
            ufs::replace_file(dir.upath() / u"target", big, options_of(durable, ufs::replaceable::regular_file));
            ADD_FAILURE() << "a write past the file size limit succeeded";
        } catch (const ufs::replace_file_error& e) {
            EXPECT_EQ(e.step(), ufs::replace_step::writing) << e.what();
            EXPECT_EQ(e.code().value(), EFBIG) << e.what();
            EXPECT_EQ(e.temporary().rfind(".target.", 0), 0u) << e.temporary();
            EXPECT_EQ(e.temporary().size(), std::string(".target.").size() + 6) << e.temporary();
        }
        EXPECT_EQ(read_file(dir.file("target")), "old\n");
        EXPECT_EQ(names_in(dir.str()), std::set<std::string>{"target"});
    }
}

}  // namespace
