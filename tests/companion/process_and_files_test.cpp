// Processes, file removal and host facts of the utility library.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/ip/host_name.hpp>
#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/named_process.hpp"

#include <tav/util/filesystem.hpp>
#include <tav/util/process.hpp>
#include <tav/util/sysdep.hpp>
#include <tav/util/unique_fd.hpp>

using namespace tav::util;
using qozel_test::NamedProcess;
using qozel_test::TempDir;

namespace {

// An optional name as text for comparisons: "<none>" when empty.
std::string shown(const boost::optional<std::u16string>& name) {
    return name ? tav::i18n::ustring_to_utf8(*name) : "<none>";
}

long kernel_pid_max() {
    std::ifstream in("/proc/sys/kernel/pid_max");
    long v = 0;
    in >> v;
    return v;
}

// Runs `fn` on a thread and reports whether it returned within `limit`.
// When it did not, `unblock` is called so the thread can finish and be
// joined (a hung call then fails the test instead of hanging it).
bool returns_within(std::chrono::milliseconds limit, std::function<void()> fn,
                    std::function<void()> unblock) {
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread t([&] {
        fn();
        done.set_value();
    });
    const bool in_time = finished.wait_for(limit) == std::future_status::ready;
    if (!in_time) unblock();
    t.join();
    return in_time;
}

}  // namespace

TEST(Process, NameOfANamedChildAndNoneOnceItIsGone) {
    NamedProcess child("zel_worker_app");
    EXPECT_EQ("zel_worker_app", shown(process::name(child.pid())));
    const long pid = child.pid();
    child.end();
    EXPECT_EQ("<none>", shown(process::name(pid)));

    NamedProcess longest("zel_rotatelogs1");  // the kernel keeps 15 bytes
    EXPECT_EQ("zel_rotatelogs1", shown(process::name(longest.pid())));
    EXPECT_TRUE(process::name(::getpid()).has_value());
}

TEST(Process, FindByNameMatchesWholeTaskNamesOnly) {
    const std::vector<std::string> wanted{"qz_scan_alpha", "qz_scan_b"};
    struct row {
        const char* name;
        bool found;
    };
    const row rows[] = {
        {"qz_scan_alpha", true},
        {"qz_scan_b", true},
        {"qz_scan_alph", false},    // a prefix of a wanted name
        {"qz_scan_alpha2", false},  // a wanted name with more after it
        {"qz_scan_c", false},
    };
    std::vector<std::unique_ptr<NamedProcess>> children;
    for (const auto& r : rows) children.push_back(std::make_unique<NamedProcess>(r.name));
    NamedProcess gone("qz_scan_alpha");
    const long gone_pid = gone.pid();
    gone.end();

    const auto found = process::find_by_name(wanted);
    for (std::size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        std::vector<std::string> names;
        for (const auto& f : found)
            if (f.first == children[i]->pid()) names.push_back(f.second);
        EXPECT_EQ(rows[i].found ? std::vector<std::string>{rows[i].name} : std::vector<std::string>{}, names);
    }
    for (const auto& f : found) {
        EXPECT_NE(gone_pid, f.first);
        EXPECT_NE(wanted.end(), std::find(wanted.begin(), wanted.end(), f.second)) << f.second;
    }
}

TEST(Process, ReadFactsAtEndsTheWalkUpAtTheFolderItIsGiven) {
    TempDir dir;
    const std::string inner = dir.file("outer/inner");
    ASSERT_EQ(0, ::mkdir(dir.file("outer").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(inner.c_str(), 0755));
    NamedProcess child("qz_walk", inner);
    struct stat outer_st;
    ASSERT_EQ(0, ::stat(dir.file("outer").c_str(), &outer_st));
    const int proc = ::open(("/proc/" + std::to_string(child.pid())).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(proc, 0);
    const auto working = [](const process::facts& f) {
        std::vector<std::string> paths;
        for (const auto& folder : f.folders)
            if (folder.working) paths.push_back(folder.path);
        return paths;
    };
    std::string status;
    const auto stopped = process::read_facts_at(proc, child.pid(), static_cast<unsigned long long>(outer_st.st_dev),
                                                static_cast<unsigned long long>(outer_st.st_ino), status);
    EXPECT_EQ((std::vector<std::string>{inner, dir.file("outer")}), working(stopped));
    EXPECT_NE(std::string::npos, status.find("Name:\tqz_walk\n")) << status;

    // Without a folder to stop at, the walk goes up to /, as read_facts() does.
    const auto whole = process::read_facts_at(proc, child.pid(), 0, 0, status);
    ::close(proc);
    ASSERT_FALSE(working(whole).empty());
    EXPECT_EQ("/", working(whole).back());
    EXPECT_EQ(working(process::read_facts(child.pid())), working(whole));
    EXPECT_EQ("qz_walk", whole.name);
    EXPECT_TRUE(stopped.start_ticks && stopped.start_ticks == whole.start_ticks);
}

TEST(Process, IdsThatNameNoProcessAreNeverNamedOrSignalled) {
    const long pid_max = kernel_pid_max();
    ASSERT_GT(pid_max, 0);
    for (long pid : {0L, -1L, -2L, LONG_MIN, pid_max + 1, LONG_MAX}) {
        SCOPED_TRACE(pid);
        EXPECT_EQ("<none>", shown(process::name(pid)));
        EXPECT_THROW(process::kill(pid), std::invalid_argument);
        process::wait_for_exit(pid);  // returns at once
    }
}

TEST(Process, KillTerminatesAChildAndAGoneProcessIsNoError) {
    NamedProcess child("zel_master_app");
    process::kill(child.pid());
    EXPECT_TRUE(child.wait_dead(std::chrono::seconds(30)));

    // The largest process ID is free on any ordinary machine.
    const long unused = kernel_pid_max();
    struct stat st;
    ASSERT_NE(0, ::lstat(("/proc/" + std::to_string(unused)).c_str(), &st));
    EXPECT_NO_THROW(process::kill(unused));
}

// A caller that takes wait_for_exit by address gets the untimed wait itself:
// an overload of the same name would make this ambiguous and fail the build.
constexpr auto wait_for_exit_by_address = &process::wait_for_exit;
static_assert(std::is_same<decltype(wait_for_exit_by_address), void (*const)(const long&)>::value,
              "&wait_for_exit is the untimed wait on one process ID");

TEST(Process, WaitForExitReturnsForAnUnreapedZombie) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    // The child stays a zombie: nothing reaps it until the wait returned.
    const bool returned = returns_within(
        std::chrono::seconds(30), [child] { wait_for_exit_by_address(child); },
        [child] { ::waitpid(child, nullptr, 0); });
    EXPECT_TRUE(returned);
    ::waitpid(child, nullptr, 0);
}

TEST(Process, AZombieHasNoName) {
    NamedProcess child("zel_master_app");
    ASSERT_EQ(std::u16string(u"zel_master_app"), process::name(child.pid()).value_or(u""));
    ::kill(child.pid(), SIGKILL);  // dead but not reaped: a zombie
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (process::name(child.pid()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(process::name(child.pid()));
    child.end();
}

TEST(Process, WaitForExitWaitsWhileTheProcessRuns) {
    NamedProcess child("zel_worker_app");
    const long pid = child.pid();
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread t([&] {
        process::wait_for_exit(pid);
        done.set_value();
    });
    EXPECT_EQ(std::future_status::timeout, finished.wait_for(std::chrono::milliseconds(200)));
    ::kill(pid, SIGKILL);  // becomes a zombie: the waiter must now return
    EXPECT_EQ(std::future_status::ready, finished.wait_for(std::chrono::seconds(30)));
    child.end();  // reaps it, so the waiter returns even if it missed the zombie
    t.join();
}

TEST(Filesystem, ForceRemoveAllRemovesLinksNeverTheirTargets) {
    TempDir dir;
    qozel_test::write_file(dir.file("target.txt"), "keep me");
    qozel_test::write_file(dir.file("target_dir/inner.txt"), "keep me too");
    ASSERT_EQ(0, ::symlink(dir.file("target.txt").c_str(), dir.file("file_link").c_str()));
    ASSERT_EQ(0, ::symlink(dir.file("target_dir").c_str(), dir.file("dir_link").c_str()));
    // A tree whose inside holds a link to a folder outside it.
    qozel_test::write_file(dir.file("tree/a/b/deep.txt"), "x");
    qozel_test::write_file(dir.file("tree/top.txt"), "x");
    ASSERT_EQ(0, ::symlink(dir.file("target_dir").c_str(), dir.file("tree/a/out_link").c_str()));

    for (const char* name : {"file_link", "dir_link", "dir_link/", "tree", "missing"}) {
        SCOPED_TRACE(name);
        filesystem::force_remove_all(dir.upath() / tav::i18n::ascii_to_ustring(name));
    }
    EXPECT_FALSE(qozel_test::exists(dir.file("file_link")));
    EXPECT_FALSE(qozel_test::exists(dir.file("dir_link")));
    EXPECT_FALSE(qozel_test::exists(dir.file("tree")));
    EXPECT_EQ("keep me", qozel_test::read_file(dir.file("target.txt")));
    EXPECT_EQ("keep me too", qozel_test::read_file(dir.file("target_dir/inner.txt")));
}

TEST(Filesystem, ForceRemoveAllThrowsWhenItCannotRemove) {
    TempDir dir;
    qozel_test::write_file(dir.file("locked/file"), "x");
    ASSERT_EQ(0, ::chmod(dir.str().c_str(), 0755));
    // Another user may enter the folders but not change them.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        try {
            filesystem::force_remove_all(dir.upath() / u"locked");
        } catch (const std::system_error& e) {
            ::_exit(e.code().value() == EACCES ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: no exception, 2: another error, 3: could not drop privileges";
    EXPECT_TRUE(qozel_test::exists(dir.file("locked/file")));
}

TEST(Filesystem, ExistsRemoveListAndScopedFile) {
    TempDir dir;
    const upath root = dir.upath();
    qozel_test::write_file(dir.file("one"), "1");
    qozel_test::write_file(dir.file("sub/two"), "2");
    ASSERT_EQ(0, ::symlink("nowhere", dir.file("dangling").c_str()));

    EXPECT_TRUE(filesystem::exists(root / u"dangling"));
    EXPECT_FALSE(filesystem::exists(root / u"absent"));

    std::set<std::u16string> names;
    for (const auto& e : filesystem::list_directory(root)) {
        names.insert(e.name);
        EXPECT_EQ(root / e.name, e.path);
    }
    EXPECT_EQ((std::set<std::u16string>{u"one", u"sub", u"dangling"}), names);
    EXPECT_THROW(filesystem::list_directory(root / u"absent"), std::system_error);

    EXPECT_TRUE(filesystem::remove(root / u"dangling"));
    EXPECT_FALSE(filesystem::remove(root / u"dangling"));
    EXPECT_THROW(filesystem::remove(root / u"sub"), std::system_error);

    {
        filesystem::scoped_file kept(root / u"one");
        filesystem::scoped_file moved(std::move(kept));
        EXPECT_TRUE(kept.path().empty());
        EXPECT_TRUE(filesystem::exists(root / u"one"));
    }
    EXPECT_FALSE(filesystem::exists(root / u"one"));
}

// A scoped file removes the file it was made for, and nothing that took
// its name since, nor a link.
TEST(Filesystem, ScopedFileRemovesOnlyTheFileItWasMadeFor) {
    TempDir dir;
    const std::string path = dir.file("record");
    const std::string target = dir.file("target");
    const auto plant_link = [&] { ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str())); };
    const auto replace_by_file = [&] {
        qozel_test::write_file(dir.file("other"), "other\n");
        ASSERT_EQ(0, ::rename(dir.file("other").c_str(), path.c_str()));
    };
    struct {
        const char* what;
        std::function<void()> before;  // before the scoped file is made
        std::function<void()> during;  // while it lives
        bool removed;
    } const cases[] = {
        {"its own file", [&] { qozel_test::write_file(path, "mine\n"); }, [] {}, true},
        {"replaced by another file", [&] { qozel_test::write_file(path, "mine\n"); }, replace_by_file, false},
        {"replaced by a link", [&] { qozel_test::write_file(path, "mine\n"); },
         [&] {
             ASSERT_EQ(0, ::unlink(path.c_str()));
             plant_link();
         },
         false},
        {"a link from the start", plant_link, [] {}, false},
        {"nothing at the start", [] {}, [&] { qozel_test::write_file(path, "later\n"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qozel_test::write_file(target, "target\n");
        c.before();
        {
            filesystem::scoped_file file{upath(path)};
            c.during();
        }
        EXPECT_EQ(!c.removed, filesystem::exists(upath(path)));
        EXPECT_EQ("target\n", qozel_test::read_file(target));
        ::unlink(path.c_str());
    }
}

TEST(Filesystem, CreateFoldersMakesWhatIsMissingAndNamesWhatIsInTheWay) {
    TempDir dir;
    filesystem::create_folders(upath(dir.file("a/b/c")));
    filesystem::create_folders(upath(dir.file("a/b")));
    struct stat st;
    ASSERT_EQ(0, ::stat(dir.file("a/b/c").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    qozel_test::write_file(dir.file("a/file"), "x");
    try {
        filesystem::create_folders(upath(dir.file("a/file/d")));
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(ENOTDIR, e.code().value());
        EXPECT_EQ("cannot create the folder \"" + dir.file("a/file") + "\": " + std::strerror(ENOTDIR), e.what());
    }
}

TEST(Filesystem, PathComponentsLeaveOutEmptyAndDotPartsOnly) {
    const struct {
        const char* path;
        std::vector<std::string> parts;
    } cases[] = {
        {"/a//./b/", {"a", "b"}},
        {"a/../b", {"a", "..", "b"}},
        {"./.", {}},
        {"", {}},
        {"/", {}},
        {"..x/.y", {"..x", ".y"}},
    };
    for (const auto& c : cases) EXPECT_EQ(filesystem::path_components(c.path), c.parts) << c.path;
}

TEST(ProcessEvidence, LexicallyJoinedReadsARelativeArgumentAgainstTheWorkingFolder) {
    const struct {
        const char* base;
        const char* path;
        const char* joined;
    } cases[] = {
        {"/srv/w", "inst", "/srv/w/inst"},
        {"/srv/w", "../inst/./run/", "/srv/inst/run"},
        {"/srv/w", "/abs//x/../y", "/abs/y"},  // an absolute path ignores the base
        {"/", "../../..", "/"},                // never above the root
        {"/srv/w", "", "/srv/w"},
        {"/srv/w", ".", "/srv/w"},
        {"", "a", "/a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(process::lexically_joined(c.base, c.path), c.joined) << c.base << " + " << c.path;
    }
}

TEST(ProcessEvidence, StatFieldsBeginAfterTheLastParenthesisOfTheName) {
    std::string tail;
    for (int field = 4; field <= 30; ++field) tail += " " + std::to_string(field);
    const struct {
        std::string line;
        std::size_t count;
        std::string state, parent, start;
    } cases[] = {
        {"42 (zel_master) S" + tail, 20, "S", "4", "22"},
        // A name may hold spaces and parentheses of its own.
        {"42 (a) b (c)) R" + tail, 20, "R", "4", "22"},
        // A line cut short keeps what it has.
        {"42 (x) Z 1 2", 3, "Z", "1", ""},
        {"42 no name", 0, "", "", ""},
    };
    for (const auto& c : cases) {
        const auto fields = process::stat_fields(c.line);
        EXPECT_EQ(fields.size(), c.count) << c.line;
        const auto field = [&](std::size_t i) { return i < fields.size() ? fields[i] : std::string(); };
        EXPECT_EQ(field(0), c.state) << c.line;
        EXPECT_EQ(field(1), c.parent) << c.line;
        EXPECT_EQ(field(19), c.start) << c.line;
    }
}

TEST(ProcessEvidence, ReadProcFileAtReadsThroughTheFolderDescriptor) {
    const unique_fd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(self);
    std::string text;
    ASSERT_TRUE(process::read_proc_file_at(self.get(), "status", text));
    EXPECT_NE(text.find("\nPid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');  // the whole file, not a part of it

    // An empty leaf reads the descriptor itself.
    const unique_fd cmdline(::openat(self.get(), "cmdline", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(cmdline);
    std::string args;
    ASSERT_TRUE(process::read_proc_file_at(cmdline.get(), "", args));
    EXPECT_FALSE(args.empty());
    EXPECT_EQ(args.back(), '\0');

    // A file that is not there fails with the reason, and the content is
    // not taken for anything.
    errno = 0;
    EXPECT_FALSE(process::read_proc_file_at(self.get(), "no-such-file", text));
    EXPECT_EQ(errno, ENOENT);
}

TEST(Sysdep, MacAddressesComeInTheSameOrderEveryTime) {
    using mac = boost::array<unsigned char, 6>;
    std::vector<mac> first, second;
    sysdep::for_each_local_mac_address([&](const mac& m) { first.push_back(m); });
    sysdep::for_each_local_mac_address([&](const mac& m) { second.push_back(m); });
    EXPECT_EQ(first, second);
    for (const auto& m : first) EXPECT_NE(mac{}, m);

    // Exceptions of the callback reach the caller.
    if (!first.empty()) {
        EXPECT_THROW(sysdep::for_each_local_mac_address([](const mac&) { throw std::logic_error("stop"); }),
                     std::logic_error);
    }
}

TEST(Sysdep, HostSignatureHasHostArchAndOneLinePerAddress) {
    std::vector<std::string> macs;
    sysdep::for_each_local_mac_address([&](const boost::array<unsigned char, 6>& m) {
        char text[18];
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        macs.push_back(text);
    });
    std::string expected = "host: " + boost::asio::ip::host_name() + "\narch: korv64\n";
    for (const auto& m : macs) expected += "mac: " + m + "\n";
    const std::string signature = sysdep::host_signature();
    EXPECT_EQ(expected, signature);
    EXPECT_TRUE(std::regex_match(signature, std::regex("host: [^\n]+\narch: korv64\n(mac: ([0-9a-f]{2}:){5}[0-9a-f]{2}\n)*")));
}

// The evidence of whose a process is: its start (after the test began, not
// in the future), its working folder, its command line and its user; none
// of it for an ID that names no process. The timed wait ends by its
// deadline for a live process and at once for one that is gone.
TEST(ProcessEvidence, DescribesALiveProcessAndNothingForAGoneOne) {
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
    NamedProcess child("zel_evidence");
    const auto started = process::start_time(child.pid());
    ASSERT_TRUE(started);
    EXPECT_GE(*started, before);
    EXPECT_LE(*started, std::chrono::system_clock::now() + std::chrono::seconds(1));
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(process::working_folder(child.pid()).value_or("<none>"), cwd);
    const auto args = process::command_line(::getpid());
    ASSERT_TRUE(args);
    ASSERT_FALSE(args->empty());
    EXPECT_EQ(process::user(child.pid()).value_or(~0u), static_cast<unsigned>(::getuid()));

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(process::wait_for_exit_until(child.pid(), t0 + std::chrono::milliseconds(200)));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    const long gone = child.pid();
    child.end();
    EXPECT_TRUE(process::wait_for_exit_until(gone, std::chrono::steady_clock::now() + std::chrono::minutes(5)));
    EXPECT_FALSE(process::start_time(gone));
    EXPECT_FALSE(process::working_folder(gone));
    EXPECT_FALSE(process::command_line(gone));
    EXPECT_FALSE(process::user(gone));
}

// kill_checked signals only when the check, made once the process is
// pinned, says it is still the one; a gone process is not signalled.
TEST(ProcessEvidence, KillCheckedSignalsOnlyWhatTheCheckConfirms) {
    NamedProcess child("zel_checked");
    int checks = 0;
    EXPECT_FALSE(process::kill_checked(child.pid(), [&] { return ++checks, false; }));
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(child.alive());
    EXPECT_TRUE(process::kill_checked(child.pid(), [&] { return ++checks, true; }));
    EXPECT_TRUE(child.wait_dead(std::chrono::seconds(30)));
    NamedProcess other("zel_checked");
    const long pid = other.pid();
    other.end();
    EXPECT_FALSE(process::kill_checked(pid, [&] { return ++checks, true; }));
    EXPECT_EQ(checks, 2);
    EXPECT_THROW(process::kill_checked(0, [] { return true; }), std::invalid_argument);
}
