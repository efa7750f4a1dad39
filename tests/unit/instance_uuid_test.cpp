// Reading, carrying over and creating an instance's UUID file.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/archive/text_oarchive.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <boost/uuid/uuid_serialize.hpp>
#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/elapsed.hpp"
#include "support/fixtures.hpp"
#include <tav/instance/error_code.hpp>
#include <tav/instance/instance_files.hpp>

namespace ti = tav::instance;
namespace fs = std::filesystem;
using qozel_test::TempDir;

namespace {
// While not 0, link(2) fails with this error in this test program: a file
// system without hard links. Set only in child processes.
int link_failure = 0;
}  // namespace

// The library's objects are linked into this program, so their calls to
// link resolve to this definition rather than the C library's.
extern "C" int link(const char* from, const char* to) noexcept {
    // Zero is the normal state, so a process that leaves the variable alone reaches the kernel. A
    // nonzero value is handed back the way the real call reports failure, with errno set and -1
    // returned, and no directory entry is made.
    if (link_failure != 0) {
        errno = link_failure;
        return -1;
    }
    // The raw system call is needed because calling link here would resolve to this same function
    // and recurse without end. On failure syscall sets errno and returns -1, which callers expect
    // from link as well.
    return static_cast<int>(::syscall(SYS_link, from, to));
}

namespace {

// The third group starts with 4 and the fourth with 8, so this is itself a valid random UUID and
// would pass is_random_v4. A test that must tell a new UUID from this one therefore has to compare
// against sample too.
const char* const sample_text = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
const boost::uuids::uuid sample = boost::uuids::string_generator()(sample_text);
// A value no reader would produce by chance, to see that out-arguments stay untouched.
const boost::uuids::uuid marker = boost::uuids::string_generator()("ffffffff-ffff-ffff-ffff-ffffffffffff");

// Returns the bare names, hidden ones included, in a set because directory order is unspecified.
// Comparing the whole set also reveals a temporary file left behind, which checking for single
// names would miss.
std::set<std::string> entries(const TempDir& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.str())) names.insert(e.path().filename().string());
    return names;
}

// Besides forwarding the call, this checks that nothing was written to the output stream. Code
// running in a child calls the library directly instead, since a failed expectation there would be
// recorded in the child's copy of the test state and not in the parent's.
boost::system::error_code get(const TempDir& dir, boost::uuids::uuid& u, bool create) {
    std::ostringstream out;
    const auto ec = ti::get_instance_uuid(dir.upath(), u, out, create);
    EXPECT_EQ("", out.str());
    return ec;
}

// Both the version and the variant must match. The marker, all ones, has neither, so an
// out-argument that was left untouched cannot pass as a new UUID.
bool is_random_v4(const boost::uuids::uuid& u) {
    return u.version() == boost::uuids::uuid::version_random_number_based &&
           u.variant() == boost::uuids::uuid::variant_rfc_4122;
}

std::string legacy_archive(const boost::uuids::uuid& u) {
    std::ostringstream s;
    {
        // The inner scope destroys the archive before the text is taken, so whatever it still
        // writes on destruction is part of the result.
        boost::archive::text_oarchive archive(s);
        archive << u;
    }
    return s.str();
}

const boost::system::error_code no_such_file =
    boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);

using qozel_test::Child;
using qozel_test::write_text;

// Sets a file's times an hour back: no longer a file that was just created.
void make_old(const std::string& path) {
    // The first entry is the access time and the second the modification time; both are set so
    // that neither still looks recent.
    const timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    // A failed assertion leaves this helper but not the test that called it.
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), hour_ago, 0)) << path;
}

// --- a uuid file that is there --------------------------------------------

struct ReadCase {
    // Used as the suffix of the generated test name, so it must be unique within its suite and
    // made of letters, digits or underscores.
    const char* name;
    std::string content;
};

class WellFormedFile : public ::testing::TestWithParam<ReadCase> {};

TEST_P(WellFormedFile, GivesItsUuidAndStaysUnchanged) {
    // A file that can be read wins over creation, so the flag must make no difference. Each pass
    // gets its own folder.
    for (const bool create : {false, true}) {
        TempDir dir;
        qozel_test::write_file(dir.file("uuid"), GetParam().content);
        boost::uuids::uuid u = marker;
        EXPECT_EQ(ti::error_code::success(), get(dir, u, create)) << create;
        EXPECT_EQ(sample, u);
        EXPECT_EQ(GetParam().content, qozel_test::read_file(dir.file("uuid")));
        EXPECT_EQ(std::set<std::string>{"uuid"}, entries(dir));
    }
}

// These cases fix how lenient the reader is: digits of either case, blanks skipped before and
// between characters, and text after the last digit ignored. BlanksInside is 38 bytes long, but
// without its two blanks the usual 36 characters remain.
INSTANTIATE_TEST_SUITE_P(
    Cases, WellFormedFile,
    ::testing::Values(ReadCase{"AsWritten", sample_text}, ReadCase{"LineFeed", std::string(sample_text) + "\n"},
                      ReadCase{"UpperCase", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"},
                      ReadCase{"LeadingBlanks", std::string(" \t\r\n ") + sample_text},
                      ReadCase{"BlanksInside", "0f1e2d3c -4b5a-4978-8695-a4b3c2d1e0 f9"},
                      ReadCase{"TrailingText", std::string(sample_text) + "garbage"}),
    [](const auto& info) { return std::string(info.param.name); });

class MalformedFile : public ::testing::TestWithParam<ReadCase> {};

TEST_P(MalformedFile, IsAFormatErrorAndIsNotRepaired) {
    for (const bool create : {false, true}) {
        TempDir dir;
        // A usable legacy file lies next to the malformed one. If the library fell back on it, the
        // call would succeed with sample, and the checks below would show it.
        qozel_test::write_file(dir.file(".zel_uuid"), legacy_archive(sample));
        qozel_test::write_file(dir.file("uuid"), GetParam().content);
        // An empty file that was just created is waited for, as a later test shows. Ageing the
        // file keeps these cases out of that wait.
        make_old(dir.file("uuid"));
        boost::uuids::uuid u = marker;
        EXPECT_EQ(ti::error_code::instance_uuid_format_error(), get(dir, u, create)) << create;
        EXPECT_EQ(marker, u);
        EXPECT_EQ(GetParam().content, qozel_test::read_file(dir.file("uuid")));
        EXPECT_EQ((std::set<std::string>{".zel_uuid", "uuid"}), entries(dir));
    }
}

// OneShortLineFeed has 36 bytes, yet one of them is a blank, so counting bytes alone would wrongly
// accept its length. NotHex has the right length and hyphens and fails at its very last character.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedFile,
    ::testing::Values(ReadCase{"Empty", ""}, ReadCase{"OneShort", std::string(sample_text).substr(0, 35)},
                      ReadCase{"OneShortLineFeed", std::string(sample_text).substr(0, 35) + "\n"},
                      ReadCase{"NoHyphens", "0f1e2d3c4b5a49788695a4b3c2d1e0f9"},
                      ReadCase{"NotHex", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg"},
                      ReadCase{"Words", "not a uuid at all, not a uuid at all\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstanceUuid, ALinkToAUuidFileIsRead) {
    TempDir dir;
    qozel_test::write_file(dir.file("elsewhere"), sample_text);
    fs::create_symlink(dir.file("elsewhere"), dir.file("uuid"));
    boost::uuids::uuid u;
    EXPECT_EQ(ti::error_code::success(), get(dir, u, true));
    EXPECT_EQ(sample, u);
}

TEST(InstanceUuid, AFifoOrDeviceIsAFormatErrorAtOnce) {
    for (const bool create : {false, true}) {
        TempDir fifo_dir;
        // Opening a fifo for reading normally blocks until a writer appears, and none does here.
        ASSERT_EQ(0, ::mkfifo(fifo_dir.file("uuid").c_str(), 0600));
        TempDir device_dir;
        // This device supplies zero bytes without end, so reading up to the end of the file would
        // not finish. A link reaches it without the privileges that making a device node takes.
        fs::create_symlink("/dev/zero", device_dir.file("uuid"));
        for (const TempDir* dir : {&fifo_dir, &device_dir}) {
            // In a child, so that a reader that blocks fails the test instead of hanging it.
            Child child([&](int fd) {
                boost::uuids::uuid u = marker;
                std::ostringstream out;
                const auto ec = ti::get_instance_uuid(dir->upath(), u, out, create);
                // The parent cannot see the child's variables, so the child judges both the error
                // and the untouched out-argument and sends back one word.
                write_text(fd, ec == ti::error_code::instance_uuid_format_error() && u == marker ? "ok" : "bad");
                return 0;
            });
            std::string result;
            const qozel_test::Stopwatch watch;
            // The limit is twice the threshold checked next, so a call that is slow but does
            // return is reported with its measured time.
            EXPECT_EQ(0, child.finish(result, std::chrono::milliseconds(2 * qozel_test::hang_ms)));
            EXPECT_LT(watch.ms(), qozel_test::hang_ms) << "ms";
            EXPECT_EQ("ok", result) << dir->str() << " create " << create;
        }
        EXPECT_EQ(std::set<std::string>{"uuid"}, entries(fifo_dir));
    }
}

// --- no uuid file ----------------------------------------------------------

TEST(InstanceUuid, MissingWithoutCreateIsTheGenericNoSuchFileAndCreatesNothing) {
    TempDir dir;
    boost::uuids::uuid u = marker;
    const auto ec = get(dir, u, false);
    EXPECT_EQ(no_such_file, ec);
    // On POSIX the system category also uses 2 for a missing file, so the value alone would not
    // tell the two categories apart.
    EXPECT_EQ(&boost::system::generic_category(), &ec.category());
    EXPECT_EQ(2, ec.value());
    EXPECT_EQ(marker, u);
    EXPECT_TRUE(entries(dir).empty());

    // A legacy file is not carried over without the create flag.
    qozel_test::write_file(dir.file(".zel_uuid"), legacy_archive(sample));
    EXPECT_EQ(no_such_file, get(dir, u, false));
    EXPECT_EQ(marker, u);
    EXPECT_EQ(std::set<std::string>{".zel_uuid"}, entries(dir));
}

TEST(InstanceUuid, CreateMakesARandomVersion4UuidStoredAsExactly36Bytes) {
    TempDir dir;
    boost::uuids::uuid first = marker;
    ASSERT_EQ(ti::error_code::success(), get(dir, first, true));
    EXPECT_TRUE(is_random_v4(first)) << first;
    // The whole content is compared, so a trailing line feed would fail here even though the
    // reader accepts one.
    EXPECT_EQ(boost::uuids::to_string(first), qozel_test::read_file(dir.file("uuid")));
    EXPECT_EQ(36u, fs::file_size(dir.file("uuid")));
    EXPECT_EQ(std::set<std::string>{"uuid"}, entries(dir));

    // The later calls, with and without the flag, must return the stored UUID rather than make
    // another.
    boost::uuids::uuid second = marker;
    EXPECT_EQ(ti::error_code::success(), get(dir, second, true));
    EXPECT_EQ(first, second);
    boost::uuids::uuid third = marker;
    EXPECT_EQ(ti::error_code::success(), get(dir, third, false));
    EXPECT_EQ(first, third);

    // A second folder must get a different UUID, which rules out one derived from the host or held
    // in the process.
    TempDir other;
    boost::uuids::uuid elsewhere;
    ASSERT_EQ(ti::error_code::success(), get(other, elsewhere, true));
    EXPECT_NE(first, elsewhere);
}

TEST(InstanceUuid, CreateCarriesTheLegacyUuidOverAndKeepsTheLegacyFile) {
    TempDir dir;
    const std::string archive = legacy_archive(sample);
    qozel_test::write_file(dir.file(".zel_uuid"), archive);
    boost::uuids::uuid u = marker;
    ASSERT_EQ(ti::error_code::success(), get(dir, u, true));
    EXPECT_EQ(sample, u);
    // The new file holds the plain 36-character text, not a copy of the archive.
    EXPECT_EQ(sample_text, qozel_test::read_file(dir.file("uuid")));
    EXPECT_EQ(archive, qozel_test::read_file(dir.file(".zel_uuid")));
}

class UnusableLegacyFile : public ::testing::TestWithParam<ReadCase> {};

TEST_P(UnusableLegacyFile, IsIgnoredAndANewUuidIsCreated) {
    TempDir dir;
    qozel_test::write_file(dir.file(".zel_uuid"), GetParam().content);
    boost::uuids::uuid u = marker;
    ASSERT_EQ(ti::error_code::success(), get(dir, u, true));
    // Needed next to the version check, because sample would pass that one too.
    EXPECT_NE(sample, u);
    EXPECT_TRUE(is_random_v4(u)) << u;
    EXPECT_EQ(boost::uuids::to_string(u), qozel_test::read_file(dir.file("uuid")));
    EXPECT_EQ(GetParam().content, qozel_test::read_file(dir.file(".zel_uuid")));
}

// A text archive starts with the length of its signature, the signature and a version number.
// HeaderOnly keeps just that: 2 digits, a space, 22 characters, a space and a 2-digit version make
// 28. BareText would be a good uuid file but is no archive, so the legacy reader must refuse it.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableLegacyFile,
    ::testing::Values(ReadCase{"BareText", sample_text}, ReadCase{"Empty", ""},
                      ReadCase{"HeaderOnly", legacy_archive(sample).substr(0, 28)},
                      ReadCase{"CutShort", legacy_archive(sample).substr(0, legacy_archive(sample).size() - 5)},
                      ReadCase{"FutureArchiveVersion", "22 serialization::archive 999 " + std::string(sample_text)},
                      // A signature length far beyond the file must not be allocated.
                      ReadCase{"HugeSignatureLength", "999999999999 serialization::archive 17 " +
                                                          std::string(sample_text)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstanceUuid, ADanglingLinkAtTheNameIsNotFollowedWhenCreating) {
    TempDir dir;
    fs::create_symlink(dir.file("target"), dir.file("uuid"));
    boost::uuids::uuid first = marker, second = marker;
    ASSERT_EQ(ti::error_code::success(), get(dir, first, true));
    ASSERT_EQ(ti::error_code::success(), get(dir, second, true));
    EXPECT_TRUE(is_random_v4(first));
    // The link occupies the name, so nothing is stored and the second call cannot find the first
    // UUID. Success here means a usable UUID, not a saved one.
    EXPECT_NE(first, second);
    EXPECT_FALSE(qozel_test::exists(dir.file("target")));
    EXPECT_TRUE(fs::is_symlink(dir.file("uuid")));
    EXPECT_EQ(std::set<std::string>{"uuid"}, entries(dir));
}

TEST(InstanceUuid, AFolderAtTheNameCountsAsMissing) {
    TempDir dir;
    fs::create_directory(dir.file("uuid"));
    boost::uuids::uuid u = marker;
    EXPECT_EQ(no_such_file, get(dir, u, false));
    EXPECT_EQ(marker, u);
    // As with the dangling link, the name is taken, so the caller gets a new UUID that is not
    // kept.
    EXPECT_EQ(ti::error_code::success(), get(dir, u, true));
    EXPECT_TRUE(is_random_v4(u));
    EXPECT_TRUE(fs::is_empty(dir.file("uuid")));
    EXPECT_EQ(std::set<std::string>{"uuid"}, entries(dir));
}

TEST(InstanceUuid, AReadOnlyFolderGivesANewUuidEachCallAndWritesNothing) {
    TempDir dir;
    ASSERT_EQ(0, ::chmod(dir.str().c_str(), 0555));
    // Root writes anywhere: the calls run as an unprivileged user.
    Child child([&](int fd) {
        // Exit status 2 makes the parent's check fail if privileges could not be dropped. Using
        // _exit skips the exit handlers and stream flushing inherited from the test program.
        if (!qozel_test::become_nobody()) ::_exit(2);
        for (int i = 0; i < 3; ++i) {
            boost::uuids::uuid u = marker;
            std::ostringstream out;
            const auto ec = ti::get_instance_uuid(dir.upath(), u, out, true);
            write_text(fd, (ec == ti::error_code::success() ? "ok " : "bad ") + boost::uuids::to_string(u) + "\n");
        }
        return 0;
    });
    std::string output;
    ASSERT_EQ(0, child.finish(output, std::chrono::seconds(30)));
    std::istringstream lines(output);
    std::set<std::string> seen;
    std::string status, text;
    while (lines >> status >> text) {
        EXPECT_EQ("ok", status);
        EXPECT_TRUE(is_random_v4(boost::uuids::string_generator()(text))) << text;
        seen.insert(text);
    }
    // Three distinct texts prove both that the calls differ and that all three lines arrived; with
    // empty output the loop above would check nothing.
    EXPECT_EQ(3u, seen.size()) << output;
    EXPECT_TRUE(entries(dir).empty());
}

TEST(InstanceUuid, WithoutHardLinksTheNameIsCreatedExclusively) {
    for (const int failure : {EPERM, EOPNOTSUPP, ENOSYS}) {
        SCOPED_TRACE(failure);
        TempDir dir;
        Child child([&](int fd) {
            // This changes the child's copy alone, so the parent and later tests keep working hard
            // links and no reset is needed.
            link_failure = failure;
            std::string texts;
            // The first call has to create the file by the fallback route, and the second has to
            // read back what it stored.
            for (int call = 0; call < 2; ++call) {
                boost::uuids::uuid u = marker;
                std::ostringstream out;
                const auto ec = ti::get_instance_uuid(dir.upath(), u, out, true);
                texts += (ec == ti::error_code::success() ? boost::uuids::to_string(u) : "failed") + "\n";
            }
            write_text(fd, texts);
            return 0;
        });
        std::string texts;
        ASSERT_EQ(0, child.finish(texts, std::chrono::seconds(30)));
        const std::string stored = qozel_test::read_file(dir.file("uuid"));
        EXPECT_EQ(stored + "\n" + stored + "\n", texts) << "both calls return the stored UUID";
        ASSERT_EQ(36u, stored.size());
        EXPECT_TRUE(is_random_v4(boost::uuids::string_generator()(stored)));
        EXPECT_EQ(std::set<std::string>{"uuid"}, entries(dir));
    }
}

TEST(InstanceUuid, AnEmptyUuidFileJustCreatedIsWaitedForBriefly) {
    // One pass fills the file while the reader waits, as a slower creator would. The other leaves
    // it empty, and the wait must then end in a format error.
    for (const bool filled : {true, false}) {
        SCOPED_TRACE(filled);
        TempDir dir;
        qozel_test::write_file(dir.file("uuid"), "");
        Child child([&](int fd) {
            boost::uuids::uuid u = marker;
            std::ostringstream out;
            const auto ec = ti::get_instance_uuid(dir.upath(), u, out, false);
            // An unexpected error is sent as its message, so the failed comparison in the parent
            // says what went wrong.
            write_text(fd, ec == ti::error_code::success()                      ? boost::uuids::to_string(u)
                           : ec == ti::error_code::instance_uuid_format_error() ? "format error"
                                                                                 : ec.message());
            return 0;
        });
        if (filled) {
            ::usleep(300 * 1000);
            // The pause before this gives the child time to meet the empty file first. The write
            // has to come before finish, which waits for the child's result.
            qozel_test::write_file(dir.file("uuid"), sample_text);
        }
        std::string result;
        ASSERT_EQ(0, child.finish(result, std::chrono::seconds(30)));
        EXPECT_EQ(filled ? std::string(sample_text) : "format error", result);
    }
}

TEST(InstanceUuid, ProcessesCreatingTogetherAllGetTheUuidThatTheFileHolds) {
  // Both ways of claiming the name must hold up under the race, so it is run with link working and
  // with link refused.
  for (const int failure : {0, EPERM}) {
    SCOPED_TRACE(failure == 0 ? "with hard links" : "without hard links");
    constexpr int racers = 64;
    TempDir dir;
    // Every child waits until the start pipe is closed, then all call at once.
    int start[2];
    ASSERT_EQ(0, ::pipe2(start, O_CLOEXEC));
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < racers; ++i) {
        children.push_back(std::make_unique<Child>([&](int fd) {
            link_failure = failure;
            ::close(start[1]);
            char c;
            // Nothing is written to the pipe, so read returns 0 once every write end is closed.
            // That includes the copy each child inherits, which is why a child closes its own
            // first; otherwise it would wait for itself. A read interrupted by a signal is
            // repeated.
            while (::read(start[0], &c, 1) < 0 && errno == EINTR) {
            }
            boost::uuids::uuid u = marker;
            std::ostringstream out;
            const auto ec = ti::get_instance_uuid(dir.upath(), u, out, true);
            write_text(fd, ec == ti::error_code::success() ? boost::uuids::to_string(u) : "failed");
            return 0;
        }));
    }
    ::close(start[0]);
    ::close(start[1]);
    std::set<std::string> results;
    // Results are collected only after the parent has closed its write end. Finishing a child
    // inside the creation loop would wait for one still held at the start.
    for (auto& child : children) {
        std::string result;
        EXPECT_EQ(0, child->finish(result, std::chrono::seconds(30)));
        results.insert(result);
    }
    // One distinct result means that all 64 agree. If all had failed alike, the set would also
    // hold one entry, but that would not match the file content checked next.
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(*results.begin(), qozel_test::read_file(dir.file("uuid")));
    EXPECT_TRUE(is_random_v4(boost::uuids::string_generator()(*results.begin())));
    // Processes that lost the race must leave no temporary names behind.
    EXPECT_EQ(std::set<std::string>{"uuid"}, entries(dir));
  }
}

}  // namespace
