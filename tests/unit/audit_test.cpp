// The audit record: whole lines from concurrent writers, the line bound,
// the rotation, links refused, and the reading of runs that ended by force.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include <tav/instance/audit.hpp>
#include <tav/util/unique_fd.hpp>

#include "audit_appender.hpp"

namespace ti = tav::instance;

namespace {

ti::audit_event event_of(const std::string& run, const std::string& phase, const std::string& note) {
    ti::audit_event e;
    e.run = run;
    e.phase = phase;
    e.tool = "zel-stop";
    e.action = "kill";
    e.root = "/srv/a";
    e.note = note;
    return e;
}

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(all.substr(at, nl - at));
    }
    EXPECT_EQ(at, all.size()) << "the record ends inside a line";
    return lines;
}

}  // namespace

TEST(Audit, ConcurrentWritersLeaveWholeLines) {
    qozel_test::TempDir dir;
    const int writers = 20, each = 25;
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = 0;
            try {
                for (int i = 0; i < each; ++i) {
                    // Lines of different lengths, long enough to be written
                    // in several pieces if they were not written at once,
                    // and all of them together below the rotation bound.
                    ti::append_audit(dir.upath(), event_of("w" + std::to_string(w), "step",
                                                           std::string(200 + 37 * w, 'a' + w) + std::to_string(i)));
                }
            } catch (...) {
                code = 1;
            }
            ::_exit(code);
        }
        children.push_back(pid);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (const pid_t pid : children) {
        int status = -1;
        while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (status == -1) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << pid;
    }
    const auto lines = lines_of(dir.file(".zel_audit"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(writers * each));
    std::map<std::string, int> per_writer;
    for (const auto& line : lines) {
        const auto e = ti::parse_audit_line(line);
        ASSERT_TRUE(e) << line.substr(0, 200);
        // The note is the writer's letter throughout, then its count.
        const int w = std::stoi(e->run.substr(1));
        EXPECT_EQ(e->note.find_first_not_of(static_cast<char>('a' + w)), static_cast<std::size_t>(200 + 37 * w));
        ++per_writer[e->run];
    }
    EXPECT_EQ(per_writer.size(), static_cast<std::size_t>(writers));
    for (const auto& p : per_writer) EXPECT_EQ(p.second, each) << p.first;
    struct stat st;
    ASSERT_EQ(::stat(dir.file(".zel_audit").c_str(), &st), 0);
    // Made 0640 (less by the umask): nothing for others.
    EXPECT_EQ(st.st_mode & 0137, 0u);
}

TEST(Audit, LongEventsAreShortenedNeverSplit) {
    ti::audit_event e = event_of("r", "end", std::string(20000, 'n'));
    for (int i = 0; i < 200; ++i) e.arguments.push_back(std::string(500, 'x'));
    for (int i = 0; i < 300; ++i) e.deleted.push_back("/srv/a/run/" + std::string(300, 'd'));
    // A byte that is no UTF-8, and a cut that would fall inside a character.
    e.root = "/srv/\xff" + std::string(3000, '\xc3') + "\xa9";
    e.exit_code = 1;
    const std::string line = ti::audit_line(e);
    EXPECT_LE(line.size(), ti::audit_line_limit);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    const auto back = ti::parse_audit_line(line);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->truncated);
    EXPECT_EQ(back->exit_code, 1);
    EXPECT_EQ(back->tool, "zel-stop");
    EXPECT_EQ(back->root.substr(0, 6), "/srv/\xff");
    EXPECT_LT(back->arguments.size(), 200u);

    // A short event is written whole and read back as it was.
    ti::audit_event small = event_of("r", "end", "line one\nline \"two\"");
    small.root = "/srv/\xfe\xc3\xa9";
    small.signals.push_back({1234, "master", "SIGKILL", "instance", true, ""});
    small.caller.sudo_user = std::string("alice");
    small.caller.sudo_uid = 1000L;
    const auto again = ti::parse_audit_line(ti::audit_line(small));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->truncated);
    EXPECT_EQ(again->root, small.root);
    EXPECT_EQ(again->note, small.note);
    ASSERT_EQ(again->signals.size(), 1u);
    EXPECT_EQ(again->signals[0].pid, 1234);
    EXPECT_TRUE(again->signals[0].sent);
    EXPECT_EQ(again->caller.sudo_user, std::string("alice"));
    EXPECT_EQ(again->caller.sudo_uid, 1000L);
    EXPECT_FALSE(again->caller.login_uid);
}

TEST(Audit, RotatesPastTheBoundAndReadsBothFiles) {
    qozel_test::TempDir dir;
    const std::string note(1000, 'r');
    const std::size_t count = 2 * ti::audit_record_limit / 1000 + 10;
    for (std::size_t i = 0; i < count; ++i) ti::append_audit(dir.upath(), event_of("run" + std::to_string(i), "end", note));
    struct stat now, old;
    ASSERT_EQ(::stat(dir.file(".zel_audit").c_str(), &now), 0);
    ASSERT_EQ(::stat(dir.file(".zel_audit.1").c_str(), &old), 0);
    EXPECT_LE(static_cast<std::size_t>(now.st_size), ti::audit_record_limit);
    EXPECT_LE(static_cast<std::size_t>(old.st_size), ti::audit_record_limit);
    // The last lines come in their order, across the two files.
    const auto all = ti::read_audit(dir.upath(), 100000);
    ASSERT_GT(all.size(), ti::audit_record_limit / 1500);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].run, "run" + std::to_string(count - all.size() + i));
    }
    const auto last = ti::read_audit(dir.upath(), 3);
    ASSERT_EQ(last.size(), 3u);
    EXPECT_EQ(last[2].run, "run" + std::to_string(count - 1));
}

TEST(Audit, ALinkIsRefusedAndAnUnfinishedRunShowsItsLastLine) {
    qozel_test::TempDir dir;
    qozel_test::write_file(dir.file("target"), "");
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file(".zel_audit").c_str()), 0);
    try {
        ti::append_audit(dir.upath(), event_of("a", "begun", ""));
        FAIL() << "a link was followed";
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()), dir.file(".zel_audit") + ": Too many levels of symbolic links");
    }
    struct stat st;
    ASSERT_EQ(::stat(dir.file("target").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    ASSERT_EQ(::unlink(dir.file(".zel_audit").c_str()), 0);

    ti::append_audit(dir.upath(), event_of("a", "begun", ""));
    ti::append_audit(dir.upath(), event_of("b", "begun", ""));
    ti::append_audit(dir.upath(), event_of("a", "step", "about to signal"));
    ti::append_audit(dir.upath(), event_of("b", "end", "done"));
    // A line cut short by a writer that died is left out.
    {
        std::ofstream out(dir.file(".zel_audit"), std::ios::app);
        out << "{\"time\": \"2026";
    }
    const auto runs = ti::read_audit(dir.upath(), 10);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].run + runs[0].phase + runs[0].note, "astepabout to signal");
    EXPECT_EQ(runs[1].run + runs[1].phase, "bend");
    EXPECT_EQ(ti::read_audit(dir.upath(), 10, false).size(), 4u);
}

namespace {

// Runs `body` in a child process and returns its exit status (0: passed).
template <class Body>
int in_child(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

// A write cut short (here by the file size limit) leaves a part without its
// line feed; the next writer ends it first, so its own line stays whole and
// is read back.
TEST(Audit, ALineCutShortDoesNotSwallowTheNext) {
    qozel_test::TempDir dir;
    ti::append_audit(dir.upath(), event_of("r1", "end", "first"));
    struct stat st;
    ASSERT_EQ(::stat(dir.file(".zel_audit").c_str(), &st), 0);
    const rlim_t limit = static_cast<rlim_t>(st.st_size) + 40;
    const int child = in_child([&]() {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit r{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &r) != 0) return 2;
        try {
            ti::append_audit(dir.upath(), event_of("r2", "end", std::string(500, 'x')));
        } catch (const std::system_error&) {
            return 0;
        }
        return 3;
    });
    ASSERT_EQ(child, 0) << "the cut-short write did not fail";
    ASSERT_EQ(::stat(dir.file(".zel_audit").c_str(), &st), 0);
    ASSERT_EQ(static_cast<rlim_t>(st.st_size), limit) << "the write was not cut short";

    ti::append_audit(dir.upath(), event_of("r3", "end", "third"));
    const auto events = ti::read_audit(dir.upath(), 10, false);
    ASSERT_EQ(events.size(), 2u) << qozel_test::read_file(dir.file(".zel_audit"));
    EXPECT_EQ(events[0].note, "first");
    EXPECT_EQ(events[1].note, "third");
    EXPECT_EQ(lines_of(dir.file(".zel_audit")).size(), 3u);
}

// One writer's lines (a recovery's) go through one open record: what other
// writers do to the record between two of them (a rotation, a line cut
// short) is seen before the next line as when each line opens the record.
TEST(Audit, AKeptRecordFollowsRotationAndEndsAnotherWritersCutLine) {
    qozel_test::TempDir dir;
    const std::string record = dir.file(".zel_audit");
    ti::detail::audit_appender own(dir.upath());
    own.append(ti::audit_line(event_of("r1", "begun", "first")));

    // Another writer rotated the record: the next line goes to the new one.
    ASSERT_EQ(::rename(record.c_str(), dir.file(".zel_audit.1").c_str()), 0);
    own.append(ti::audit_line(event_of("r1", "step", "second")));
    EXPECT_EQ(lines_of(dir.file(".zel_audit.1")).size(), 1u);
    ASSERT_EQ(lines_of(record).size(), 1u);

    // Another writer's line was cut short: the next line starts on its own.
    {
        std::ofstream other(record, std::ios::app | std::ios::binary);
        other << "{\"cut\": ";
    }
    own.append(ti::audit_line(event_of("r1", "end", "third")));
    const auto events = ti::read_audit(dir.upath(), 10, false);
    ASSERT_EQ(events.size(), 3u) << qozel_test::read_file(record);
    EXPECT_EQ(events[0].note, "first");
    EXPECT_EQ(events[1].note, "second");
    EXPECT_EQ(events[2].note, "third");
    EXPECT_EQ(lines_of(record).size(), 3u);
}

// SUDO_USER and SUDO_UID are sudo's word only where the real user is root;
// any other caller may set them, and they are left out.
TEST(Audit, SudoCallerRecordedOnlyWhenTheRealUserIsRoot) {
    ::setenv("SUDO_USER", "admin", 1);
    ::setenv("SUDO_UID", "0", 1);
    const auto check = [](bool recorded) {
        const ti::audit_caller c = ti::current_caller();
        const bool has = c.sudo_user == std::string("admin") && c.sudo_uid == 0L;
        const bool none = !c.sudo_user && !c.sudo_uid;
        return recorded ? (has ? 0 : 1) : (none ? 0 : 1);
    };
    if (::getuid() == 0) {
        EXPECT_EQ(check(true), 0) << "root's sudo caller is not recorded";
        EXPECT_EQ(in_child([&]() { return ::setresuid(4321, 4321, 4321) == 0 ? check(false) : 2; }), 0)
            << "another user's claim was recorded";
    } else {
        EXPECT_EQ(check(false), 0) << "another user's claim was recorded";
    }
    ::unsetenv("SUDO_USER");
    ::unsetenv("SUDO_UID");
}

// The system log is asked the way syslog(3) sends: a datagram connection,
// then a stream one; anything else is named with the reason.
TEST(Audit, SystemLogProblemNamesWhatTakesNoMessages) {
    qozel_test::TempDir dir;
    const std::string folder = dir.upath().native();
    std::vector<tav::util::unique_fd> sinks;
    const auto bound = [&](int type, const std::string& name) {
        tav::util::unique_fd s(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = folder + "/" + name;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
        if (type == SOCK_STREAM) {
            EXPECT_EQ(::listen(s.get(), 4), 0);
        }
        sinks.push_back(std::move(s));
        return path;
    };
    const std::string datagram = bound(SOCK_DGRAM, "dgram");
    const std::string stream = bound(SOCK_STREAM, "stream");
    // A socket file nobody listens on any more.
    const std::string closed = bound(SOCK_DGRAM, "closed");
    sinks.pop_back();
    std::ofstream(folder + "/plain") << "x";
    struct row {
        std::string path;
        std::string problem;
    };
    const std::vector<row> rows = {
        {datagram, ""},
        {stream, ""},
        {closed, closed + ": Connection refused"},
        {folder + "/plain", folder + "/plain: Connection refused"},
        {folder + "/missing", folder + "/missing: No such file or directory"},
        {folder + "/" + std::string(200, 'x'), folder + "/" + std::string(200, 'x') + ": File name too long"},
    };
    for (const row& r : rows) EXPECT_EQ(tav::instance::system_log_problem(r.path), r.problem) << r.path;
}
