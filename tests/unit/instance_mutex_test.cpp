// The instance mutex: its per-process states, and its exclusion across real
// processes (forked children that take locks on command and report back over
// pipes). Every wait here is bounded, and every child is killed and reaped by
// its PID.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/errinfo_file_name.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/interprocess/exceptions.hpp>

#include <gtest/gtest.h>

#include <tav/instance/exceptions.hpp>
#include <tav/instance/instance_mutex.hpp>

#include "support/child.hpp"
#include "support/elapsed.hpp"
#include "support/fixtures.hpp"

namespace ti = tav::instance;
namespace pt = boost::posix_time;
using qozel_test::TempDir;

namespace {

using clock_type = std::chrono::steady_clock;

long ms_since(clock_type::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count());
}

// Reads one line (without its line feed) from `fd` into `line`, keeping any
// surplus in `buffer`; false when none arrives within `timeout_ms` or the
// other end is closed.
bool read_line(int fd, std::string& buffer, std::string& line, int timeout_ms) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto nl = buffer.find('\n');
        if (nl != std::string::npos) {
            line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return true;
        }
        const long left = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                deadline - clock_type::now())
                                                .count());
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char chunk[256];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

void write_line(int fd, const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// A forked child that runs `body` with a line channel to the parent, then
// ends with _exit (so that nothing of the test framework runs in it).
class Child {
public:
    // The child's side of the channel.
    struct Channel {
        int in;
        int out;
        std::string buffer;
        // The next command, or false when none comes within the child's
        // patience (so that a child outlives a failed test only briefly).
        bool next(std::string& line) { return read_line(in, buffer, line, 30000); }
        void reply(const std::string& line) { write_line(out, line); }
    };

    explicit Child(const std::function<void(Channel&)>& body) {
        int down[2], up[2];
        if (::pipe(down) != 0) throw std::runtime_error("pipe failed");
        if (::pipe(up) != 0) {
            ::close(down[0]);
            ::close(down[1]);
            throw std::runtime_error("pipe failed");
        }
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(down[1]);
            ::close(up[0]);
            Channel channel{down[0], up[1], {}};
            try {
                body(channel);
            } catch (const std::exception& e) {
                channel.reply(std::string("error ") + e.what());
            } catch (...) {
                channel.reply("error unknown");
            }
            ::_exit(0);
        }
        ::close(down[0]);
        ::close(up[1]);
        to_child_ = down[1];
        from_child_ = up[0];
    }

    ~Child() {
        kill();
        ::close(to_child_);
        ::close(from_child_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // The child's next line, or "<none>" when it sends none in time.
    std::string receive(int timeout_ms = static_cast<int>(qozel_test::hang_ms)) {
        std::string line;
        return read_line(from_child_, buffer_, line, timeout_ms) ? line : "<none>";
    }

    // Sends a command and returns the child's reply.
    std::string ask(const std::string& command, int timeout_ms = static_cast<int>(qozel_test::hang_ms)) {
        write_line(to_child_, command);
        return receive(timeout_ms);
    }

    void send(const std::string& command) { write_line(to_child_, command); }

    // Kills the child with SIGKILL and reaps it (idempotent).
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffer_;
};

std::string describe(const boost::optional<std::string>& operation) {
    return operation ? *operation : "-";
}

// A child with its own instance_mutex on `root`, taking and dropping locks
// on command:
//   "shared"                    -> "ok" | "refused OP MS"
//   "exclusive SECONDS OP-TEXT" -> "ok" | "refused OP MS"
//   "release"                   -> "released"
// where OP is the pending operation named by the refusal ("-" for none) and
// MS how long the request took. It first says "ready" (or "error ...").
class LockChild : public Child {
public:
    explicit LockChild(const TempDir& dir) : Child([&dir](Channel& c) { serve(dir, c); }) {}

    // Waits for the child's greeting.
    std::string ready() { return receive(); }

private:
    static void serve(const TempDir& dir, Channel& c) {
        ti::instance_mutex mutex(dir.upath());
        std::shared_ptr<ti::instance_mutex::shared_lock> shared;
        std::shared_ptr<ti::exclusive_lock> exclusive;
        c.reply("ready");
        std::string command;
        while (c.next(command)) {
            const auto start = clock_type::now();
            try {
                if (command == "shared") {
                    shared = mutex.acquire_shared_scoped_lock();
                    c.reply("ok");
                } else if (command.rfind("exclusive ", 0) == 0) {
                    std::istringstream words(command.substr(10));
                    long seconds = 0;
                    words >> seconds;
                    const std::string operation = command.substr(10 + std::to_string(seconds).size() + 1);
                    exclusive = mutex.acquire_exclusive_scoped_lock(operation, pt::seconds(seconds));
                    c.reply("ok");
                } else if (command == "release") {
                    shared.reset();
                    exclusive.reset();
                    c.reply("released");
                } else {
                    c.reply("error unknown command " + command);
                }
            } catch (const ti::ping_pending_operation_error& e) {
                c.reply("refused " + describe(e.pending_operation) + " " +
                        std::to_string(ms_since(start)));
            }
        }
    }
};

// The reply's first word and, for a refusal, the operation and time taken.
struct reply {
    std::string word;
    std::string operation;
    long ms = -1;
};

reply parse(const std::string& line) {
    reply r;
    std::istringstream words(line);
    words >> r.word >> r.operation >> r.ms;
    return r;
}

// Runs `request` and returns the refusal it throws.
template <class Request>
ti::ping_pending_operation_error refusal(Request request) {
    try {
        request();
    } catch (const ti::ping_pending_operation_error& e) {
        return e;
    }
    throw std::runtime_error("the request was not refused");
}

// Checks that `request` throws a plain std::runtime_error (no throw
// information attached) with `text`.
template <class Request>
void expect_internal_error(Request request, const std::string& text) {
    try {
        request();
        ADD_FAILURE() << "not refused: " << text;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(text, e.what());
        EXPECT_TRUE(typeid(e) == typeid(std::runtime_error)) << typeid(e).name();
        EXPECT_EQ(nullptr, dynamic_cast<const boost::exception*>(&e));
    }
}

const char* const shared_while_exclusive =
    "Internal Error: acquire_shared_scoped_lock(): exclusive lock already held.";
const char* const exclusive_while_shared =
    "Internal Error: acquire_exclusive_scoped_lock(): shared lock already held.";
const char* const exclusive_while_exclusive =
    "Internal Error: acquire_exclusive_scoped_lock(): exclusive lock already held.";

}  // namespace

// ---------------------------------------------------------------------------
// One process

TEST(InstanceMutex, CreatesAnEmptyLockFileAndLeavesAnExistingOneAlone) {
    TempDir dir;
    { ti::instance_mutex mutex(dir.upath()); }
    EXPECT_EQ("", qozel_test::read_file(dir.file(".zel_lock")));
    EXPECT_FALSE(qozel_test::exists(dir.file(".zel_pending")));

    qozel_test::write_file(dir.file(".zel_lock"), "kept");
    { ti::instance_mutex mutex(dir.upath()); }
    EXPECT_EQ("kept", qozel_test::read_file(dir.file(".zel_lock")));
}

TEST(InstanceMutex, LockFileThatCannotBeOpenedThrows) {
    TempDir dir;
    try {
        ti::instance_mutex mutex(dir.upath() / u"missing");
        ADD_FAILURE() << "opened a lock file in a missing folder";
    } catch (const boost::interprocess::interprocess_exception& e) {
        EXPECT_EQ(ENOENT, e.get_native_error());
    }
    EXPECT_FALSE(qozel_test::exists(dir.file("missing")));
}

TEST(InstanceMutex, LockFileWithoutWritePermissionThrows) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    TempDir dir;
    ASSERT_EQ(0, ::chmod(dir.str().c_str(), 0755));
    TempDir other;  // stays without a lock file
    ASSERT_EQ(0, ::chmod(other.str().c_str(), 0755));
    { ti::instance_mutex mutex(dir.upath()); }  // root's .zel_lock, mode 0644 at most
    ASSERT_EQ(0, ::chmod(dir.file(".zel_lock").c_str(), 0644));

    // As nobody: the lock file is read-only to it, and the other folder
    // cannot be written to create one.
    Child child([&](Child::Channel& c) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            c.reply("error cannot drop privileges");
            return;
        }
        for (const TempDir* d : {&dir, &other}) {
            try {
                ti::instance_mutex mutex(d->upath());
                c.reply("opened");
            } catch (const boost::interprocess::interprocess_exception& e) {
                const std::string* file = boost::get_error_info<boost::errinfo_file_name>(e);
                c.reply("refused " + std::to_string(e.get_native_error()) + " " + (file ? *file : "-"));
            }
        }
    });
    // The refusal names the lock file and the system's reason.
    EXPECT_EQ("refused " + std::to_string(EACCES) + " " + dir.file(".zel_lock"), child.receive());
    // A lock file that could not be created is told by the creation's
    // reason.
    EXPECT_EQ("refused " + std::to_string(EACCES) + " " + other.file(".zel_lock"), child.receive());
    EXPECT_FALSE(qozel_test::exists(other.file(".zel_lock")));
}

// Opened for reading, the mutex of a user who may only read the instance
// takes no lock at all, so that it holds up no writer; it goes without a
// lock file it cannot create, and refuses the exclusive lock naming the file.
// Once the file's owner has opened it, the file is closed to that user, who
// cannot then take a read lock of its own on the lock or the intent byte.
TEST(InstanceMutex, ReadingMutexOfAUserWhoMayOnlyReadHoldsUpNoWriter) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    TempDir readable, bare, unreadable;
    for (const TempDir* d : {&readable, &bare, &unreadable}) ASSERT_EQ(0, ::chmod(d->str().c_str(), 0755));
    { ti::instance_mutex mutex(readable.upath()); }
    { ti::instance_mutex mutex(unreadable.upath()); }
    // As an older build left it: readable by everyone.
    ASSERT_EQ(0, ::chmod(readable.file(".zel_lock").c_str(), 0644));
    ASSERT_EQ(0, ::chmod(unreadable.file(".zel_lock").c_str(), 0));

    Child child([&](Child::Channel& c) {
        if (!qozel_test::become_nobody()) {
            c.reply("error cannot drop privileges");
            return;
        }
        const auto exclusive_refusal = [&](ti::instance_mutex& mutex) {
            try {
                mutex.acquire_exclusive_scoped_lock("STOP", pt::seconds(0));
                return std::string("granted");
            } catch (const boost::interprocess::interprocess_exception& e) {
                const std::string* file = boost::get_error_info<boost::errinfo_file_name>(e);
                return "refused " + std::to_string(e.get_native_error()) + " " + (file ? *file : "-");
            }
        };
        const auto state_of = [](ti::instance_mutex& mutex) {
            auto lock = mutex.acquire_shared_scoped_lock();
            const ti::lock_file_state state = mutex.state();
            return std::string(state == ti::lock_file_state::read_only ? "read_only"
                               : state == ti::lock_file_state::absent  ? "absent"
                                                                       : "read_write") +
                   (lock->owns() ? " owned " : " not-owned ") + std::to_string(mutex.state_reason());
        };
        std::string command;
        ti::instance_mutex read_only(readable.upath(), ti::lock_access::reading);
        {
            auto lock = read_only.acquire_shared_scoped_lock();
            c.reply(state_of(read_only));
            if (!c.next(command)) return;  // held until the parent has written
        }
        c.reply(exclusive_refusal(read_only));
        // A lock of its own making: the owner's open has closed the file.
        const int fd = ::open(readable.file(".zel_lock").c_str(), O_RDONLY | O_CLOEXEC);
        c.reply(fd < 0 ? "open refused " + std::to_string(errno) : std::string("opened"));
        if (fd >= 0) ::close(fd);

        ti::instance_mutex absent(bare.upath(), ti::lock_access::reading);
        c.reply(state_of(absent));
        c.reply(exclusive_refusal(absent));

        ti::instance_mutex none(unreadable.upath(), ti::lock_access::reading);
        c.reply(state_of(none));
    });
    const std::string eacces = std::to_string(EACCES);
    EXPECT_EQ("read_only not-owned " + eacces, child.receive());
    {
        // The reader, whose shared lock object is alive, keeps no writer out.
        ti::instance_mutex mutex(readable.upath());
        EXPECT_NO_THROW(mutex.acquire_exclusive_scoped_lock("START", pt::seconds(0)));
    }
    EXPECT_EQ("refused " + eacces + " " + readable.file(".zel_lock"), child.ask("go on"));
    EXPECT_EQ("open refused " + eacces, child.receive());
    EXPECT_EQ("absent not-owned " + eacces, child.receive());
    EXPECT_EQ("refused " + eacces + " " + bare.file(".zel_lock"), child.receive());
    EXPECT_EQ("read_only not-owned " + eacces, child.receive());
    EXPECT_FALSE(qozel_test::exists(bare.file(".zel_lock")));
    EXPECT_FALSE(qozel_test::exists(readable.file(".zel_pending")));
}

// The lock file opens for locking to exactly those who may write the
// instance folder: its mode follows the folder's write bits when it is made,
// and its owner's next open narrows or widens what an older build left.
TEST(InstanceMutex, LockFileModeFollowsWhoMayWriteTheFolder) {
    struct row {
        mode_t folder;
        mode_t left;  // the lock file's mode before the open, 0 for none
        mode_t after;
    };
    const row rows[] = {
        {0755, 0, 0600}, {0775, 0, 0660}, {0777, 0, 0666}, {0700, 0, 0600}, {01777, 0, 0666},
        {0755, 0644, 0600}, {0755, 0666, 0600}, {0775, 0600, 0660}, {0770, 0644, 0660},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("folder " + std::to_string(r.folder) + " left " + std::to_string(r.left));
        TempDir dir;
        ASSERT_EQ(0, ::chmod(dir.str().c_str(), r.folder));
        if (r.left) {
            qozel_test::write_file(dir.file(".zel_lock"), "");
            ASSERT_EQ(0, ::chmod(dir.file(".zel_lock").c_str(), r.left));
        }
        ti::instance_mutex mutex(dir.upath());
        struct stat st;
        ASSERT_EQ(0, ::stat(dir.file(".zel_lock").c_str(), &st));
        EXPECT_EQ(r.after, st.st_mode & 07777);
    }
}

TEST(InstanceMutex, SharedRequestsShareOneObject) {
    TempDir dir;
    ti::instance_mutex mutex(dir.upath());
    auto a = mutex.acquire_shared_scoped_lock();
    auto b = mutex.acquire_shared_scoped_lock();
    EXPECT_EQ(a.get(), b.get());
    EXPECT_TRUE(a->owns());
    a.reset();
    expect_internal_error([&] { mutex.acquire_exclusive_scoped_lock("STOP", pt::seconds(0)); },
                          exclusive_while_shared);
    b.reset();
    auto c = mutex.acquire_shared_scoped_lock();
    EXPECT_TRUE(c->owns());
}

TEST(InstanceMutex, KindsOfLockExcludeEachOtherInOneMutex) {
    TempDir dir;
    ti::instance_mutex mutex(dir.upath());
    {
        auto shared = mutex.acquire_shared_scoped_lock();
        expect_internal_error([&] { mutex.acquire_exclusive_scoped_lock("STOP", pt::seconds(1)); },
                              exclusive_while_shared);
        // The refusal changed nothing: the shared lock can still be joined.
        EXPECT_EQ(shared.get(), mutex.acquire_shared_scoped_lock().get());
    }
    {
        auto exclusive = mutex.acquire_exclusive_scoped_lock("STOP", pt::seconds(1));
        expect_internal_error([&] { mutex.acquire_shared_scoped_lock(); }, shared_while_exclusive);
        expect_internal_error([&] { mutex.acquire_exclusive_scoped_lock("START", pt::seconds(1)); },
                              exclusive_while_exclusive);
        // The second request did not touch the pending file.
        EXPECT_EQ("STOP\n", qozel_test::read_file(dir.file(".zel_pending")));
    }
    // Both kinds are free again.
    mutex.acquire_exclusive_scoped_lock("START", pt::seconds(0));
    mutex.acquire_shared_scoped_lock();
}

TEST(InstanceMutex, PendingFileNamesTheOperationWhileTheExclusiveLockIsHeld) {
    TempDir dir;
    ti::instance_mutex mutex(dir.upath());
    qozel_test::write_file(dir.file(".zel_pending"), "an older and longer content\n");
    {
        auto lock = mutex.acquire_exclusive_scoped_lock("STOP", pt::seconds(1));
        EXPECT_EQ("STOP\n", qozel_test::read_file(dir.file(".zel_pending")));
        auto copy = lock;
        lock.reset();
        EXPECT_EQ("STOP\n", qozel_test::read_file(dir.file(".zel_pending")));
    }
    EXPECT_FALSE(qozel_test::exists(dir.file(".zel_pending")));
    EXPECT_EQ("", qozel_test::read_file(dir.file(".zel_lock")));
}

// ---------------------------------------------------------------------------
// Several processes

TEST(InstanceMutexProcesses, SharedHoldersCoexist) {
    TempDir dir;
    LockChild a(dir), b(dir);
    ASSERT_EQ("ready", a.ready());
    ASSERT_EQ("ready", b.ready());
    EXPECT_EQ("ok", a.ask("shared"));
    EXPECT_EQ("ok", b.ask("shared"));
    ti::instance_mutex mutex(dir.upath());
    EXPECT_TRUE(mutex.acquire_shared_scoped_lock()->owns());
}

TEST(InstanceMutexProcesses, ExclusiveHolderTurnsOthersAwayNamingItsOperation) {
    TempDir dir;
    LockChild a(dir);
    ASSERT_EQ("ready", a.ready());
    ASSERT_EQ("ok", a.ask("exclusive 1 STOP"));
    EXPECT_EQ("STOP\n", qozel_test::read_file(dir.file(".zel_pending")));

    ti::instance_mutex mutex(dir.upath());
    auto start = clock_type::now();
    const auto shared = refusal([&] { mutex.acquire_shared_scoped_lock(); });
    // Waiting would mean waiting for A, which holds on until told.
    EXPECT_LT(ms_since(start), qozel_test::hang_ms) << "ms: a shared request never waits";
    EXPECT_STREQ("Another operation is already pending: STOP.", shared.what());
    ASSERT_TRUE(shared.pending_operation);
    EXPECT_EQ("STOP", *shared.pending_operation);
    const char* const* file = boost::get_error_info<boost::throw_file>(shared);
    ASSERT_NE(nullptr, file);
    EXPECT_STREQ("src/instance_mutex.cpp", *file);
    ASSERT_NE(nullptr, boost::get_error_info<boost::throw_line>(shared));
    ASSERT_NE(nullptr, boost::get_error_info<boost::throw_function>(shared));
    EXPECT_NE(nullptr, std::strstr(*boost::get_error_info<boost::throw_function>(shared),
                                   "acquire_shared_scoped_lock"));

    start = clock_type::now();
    const auto exclusive =
        refusal([&] { mutex.acquire_exclusive_scoped_lock("START", pt::seconds(2)); });
    const long waited = ms_since(start);
    // The whole timeout is waited for, on the monotonic clock.
    EXPECT_GE(waited, 2000) << "ms";
    EXPECT_LE(waited, 2000 + qozel_test::load_slack_ms) << "ms";
    ASSERT_TRUE(exclusive.pending_operation);
    EXPECT_EQ("STOP", *exclusive.pending_operation);
    EXPECT_STREQ("src/instance_mutex.cpp", *boost::get_error_info<boost::throw_file>(exclusive));
    // The refused request wrote nothing.
    EXPECT_EQ("STOP\n", qozel_test::read_file(dir.file(".zel_pending")));

    // Once A lets go, the pending file is gone and both requests succeed.
    EXPECT_EQ("released", a.ask("release"));
    EXPECT_FALSE(qozel_test::exists(dir.file(".zel_pending")));
    EXPECT_TRUE(mutex.acquire_shared_scoped_lock()->owns());
    EXPECT_EQ("START\n", [&] {
        auto lock = mutex.acquire_exclusive_scoped_lock("START", pt::seconds(0));
        return qozel_test::read_file(dir.file(".zel_pending"));
    }());
}

TEST(InstanceMutexProcesses, ConstructingAnotherMutexKeepsTheLocksHeld) {
    // Closing any descriptor of the process on the lock file would drop the
    // process's record locks; building a second mutex on the root must not
    // open and close it.
    TempDir dir;
    ti::instance_mutex mutex(dir.upath());
    auto lock = mutex.acquire_exclusive_scoped_lock("STOP", pt::seconds(0));
    ti::instance_mutex second(dir.upath());
    LockChild b(dir);
    ASSERT_EQ("ready", b.ready());
    EXPECT_EQ("refused STOP", b.ask("shared").substr(0, 12));
}

// Asking who holds the locks goes through the lock file when nobody else
// holds one; it must not drop the caller's own locks on the way (closing a
// descriptor of the file would), whichever of its mutexes holds them.
TEST(InstanceMutexProcesses, AskingForTheHoldersKeepsTheCallersLocks) {
    struct row {
        const char* name;
        bool exclusive;          // the lock the caller holds
        bool second_mutex;       // held through a second mutex on the root
        const char* other_asks;  // what another process then asks for
    };
    const row rows[] = {
        {"exclusive lock", true, false, "shared"},
        {"shared lock", false, false, "exclusive 0 STOP"},
        {"exclusive lock of a second mutex on the root", true, true, "shared"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        ti::instance_mutex first(dir.upath());
        std::unique_ptr<ti::instance_mutex> second;
        if (r.second_mutex) second.reset(new ti::instance_mutex(dir.upath()));
        ti::instance_mutex& holder = r.second_mutex ? *second : first;
        std::shared_ptr<ti::exclusive_lock> exclusive;
        std::shared_ptr<ti::instance_mutex::shared_lock> shared;
        if (r.exclusive)
            exclusive = holder.acquire_exclusive_scoped_lock("STOP", pt::seconds(0));
        else
            shared = holder.acquire_shared_scoped_lock();
        EXPECT_TRUE(ti::lock_holders(dir.upath()).empty()) << "the caller's own locks are not listed";
        LockChild other(dir);
        ASSERT_EQ("ready", other.ready());
        EXPECT_EQ("refused", parse(other.ask(r.other_asks)).word);
    }
}

TEST(InstanceMutexProcesses, RefusalNamesOnlyTheKnownOperations) {
    struct row {
        const char* operation;     // what the holder records
        const char* file_content;  // what the pending file then holds, when overwritten
        const char* named;         // what the refusal names ("-" for nothing)
    };
    const row rows[] = {
        {"START", nullptr, "START"},
        {"STOP", nullptr, "STOP"},
        {"RESTART", nullptr, "-"},
        {"stop", nullptr, "-"},
        {"STOPPED", nullptr, "-"},
        {"STOP now", nullptr, "STOP"},  // the first word counts
        {"", nullptr, "-"},
        {"STOP", "", "-"},               // an empty pending file
        {"STOP", " \t\n STOP\n", "STOP"},  // leading white space is skipped
        {"STOP", "STO", "-"},
    };
    TempDir dir;
    LockChild holder(dir);
    ASSERT_EQ("ready", holder.ready());
    ti::instance_mutex mutex(dir.upath());
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("operation '") + r.operation + "'");
        ASSERT_EQ("ok", holder.ask(std::string("exclusive 0 ") + r.operation));
        if (r.file_content) qozel_test::write_file(dir.file(".zel_pending"), r.file_content);
        const auto e = refusal([&] { mutex.acquire_shared_scoped_lock(); });
        EXPECT_EQ(r.named, describe(e.pending_operation));
        EXPECT_EQ(std::string("Another operation is already pending") +
                      (e.pending_operation ? ": " + *e.pending_operation : "") + ".",
                  e.what());
        ASSERT_EQ("released", holder.ask("release"));
    }
    // With no pending file at all (the holder's file was removed), none is named.
    ASSERT_EQ("ok", holder.ask("exclusive 0 STOP"));
    ASSERT_EQ(0, ::unlink(dir.file(".zel_pending").c_str()));
    EXPECT_EQ("-", describe(refusal([&] { mutex.acquire_shared_scoped_lock(); }).pending_operation));
}

TEST(InstanceMutexProcesses, ExclusiveRequestWaitsForASharedHolder) {
    TempDir dir;
    LockChild b(dir);
    ASSERT_EQ("ready", b.ready());
    ti::instance_mutex mutex(dir.upath());

    // Released in time: B's request is still waiting after half a second,
    // and succeeds once A lets go.
    auto shared = mutex.acquire_shared_scoped_lock();
    b.send("exclusive 5 START");
    EXPECT_EQ("<none>", b.receive(500));
    shared.reset();
    EXPECT_EQ("ok", b.receive());
    EXPECT_EQ("START\n", qozel_test::read_file(dir.file(".zel_pending")));
    ASSERT_EQ("released", b.ask("release"));

    // Not released: B is refused, naming nothing, since a shared holder
    // writes no pending file; nothing is written for B either.
    shared = mutex.acquire_shared_scoped_lock();
    const reply r = parse(b.ask("exclusive 1 START"));
    EXPECT_EQ("refused", r.word);
    EXPECT_EQ("-", r.operation);
    EXPECT_LE(r.ms, 1000 + qozel_test::load_slack_ms) << "ms";
    EXPECT_FALSE(qozel_test::exists(dir.file(".zel_pending")));
}

// A writer that waits announces its intent: no new reader comes in while it
// waits, so a stream of readers cannot keep it out, and the kernel's lock
// table tells who reads, who writes and who waits.
TEST(InstanceMutexProcesses, AWaitingWriterTurnsNewReadersAwayAndEveryHolderIsNamed) {
    TempDir dir;
    LockChild reader(dir), writer(dir), late(dir);
    ASSERT_EQ("ready", reader.ready());
    ASSERT_EQ("ready", writer.ready());
    ASSERT_EQ("ready", late.ready());
    ASSERT_EQ("ok", reader.ask("shared"));
    writer.send("exclusive 30 STOP");
    EXPECT_EQ("<none>", writer.receive(300));

    EXPECT_EQ("refused", parse(late.ask("shared")).word);
    const auto holders = ti::lock_holders(dir.upath());
    ASSERT_EQ(holders.size(), 2u);
    EXPECT_EQ(holders[0].pid, reader.pid());
    EXPECT_FALSE(holders[0].writes);
    EXPECT_EQ(holders[1].pid, writer.pid());
    EXPECT_TRUE(holders[1].waits);
    EXPECT_EQ(ti::lock_holders_text(holders, boost::none),
              "process " + std::to_string(reader.pid()) + " reads, process " + std::to_string(writer.pid()) +
                  " waits to write");

    ASSERT_EQ("released", reader.ask("release"));
    EXPECT_EQ("ok", writer.receive());
    const auto now = ti::lock_holders(dir.upath());
    ASSERT_EQ(now.size(), 1u);
    EXPECT_TRUE(now[0].writes);
    EXPECT_FALSE(now[0].waits);
    ASSERT_EQ("released", writer.ask("release"));
    // The intent is gone with the wait: readers come in again.
    EXPECT_EQ("ok", late.ask("shared"));
}

// The timeout is waited for in full, every time: the deadline is not cut
// short by a clock of whole seconds, and it is measured on one clock.
TEST(InstanceMutexProcesses, ExclusiveRequestWaitsItsWholeTimeoutEveryTime) {
    TempDir dir;
    LockChild holder(dir);
    ASSERT_EQ("ready", holder.ready());
    ASSERT_EQ("ok", holder.ask("exclusive 0 STOP"));
    ti::instance_mutex mutex(dir.upath());
    for (int attempt = 0; attempt < 6; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const auto start = clock_type::now();
        const auto e = refusal([&] { mutex.acquire_exclusive_scoped_lock("START", pt::milliseconds(800)); });
        const long waited = ms_since(start);
        EXPECT_GE(waited, 800) << "ms";
        EXPECT_LE(waited, 800 + qozel_test::load_slack_ms) << "ms";
        EXPECT_EQ("STOP", describe(e.pending_operation));
    }
}

// A refusal tells readers in the way and a writer waiting for its turn from
// an operation under way, and names the process.
TEST(InstanceMutexProcesses, RefusalTellsReadersAndAWaitingWriterFromAPendingOperation) {
    TempDir dir;
    LockChild reader(dir), writer(dir);
    ASSERT_EQ("ready", reader.ready());
    ASSERT_EQ("ready", writer.ready());
    ASSERT_EQ("ok", reader.ask("shared"));
    ti::instance_mutex mutex(dir.upath());

    const auto by_reader = refusal([&] { mutex.acquire_exclusive_scoped_lock("STOP", pt::milliseconds(100)); });
    EXPECT_EQ("-", describe(by_reader.pending_operation));
    EXPECT_EQ("The instance is being read (by process " + std::to_string(reader.pid()) +
                  " and maybe others); the exclusive lock was not had in time.",
              std::string(by_reader.what()));

    writer.send("exclusive 30 STOP");
    EXPECT_EQ("<none>", writer.receive(300));
    const auto by_waiter = refusal([&] { mutex.acquire_shared_scoped_lock(); });
    EXPECT_EQ("-", describe(by_waiter.pending_operation));
    EXPECT_EQ("Process " + std::to_string(writer.pid()) +
                  " waits for the exclusive lock on the instance; readers give way to it.",
              std::string(by_waiter.what()));

    ASSERT_EQ("released", reader.ask("release"));
    EXPECT_EQ("ok", writer.receive());
    EXPECT_STREQ("Another operation is already pending: STOP.",
                 refusal([&] { mutex.acquire_shared_scoped_lock(); }).what());
    ASSERT_EQ("released", writer.ask("release"));
}

TEST(InstanceMutexProcesses, AllSharedReferencesMustGoBeforeTheLockIsFree) {
    TempDir dir;
    LockChild b(dir);
    ASSERT_EQ("ready", b.ready());
    ti::instance_mutex mutex(dir.upath());
    auto first = mutex.acquire_shared_scoped_lock();
    auto second = mutex.acquire_shared_scoped_lock();
    EXPECT_EQ("refused", parse(b.ask("exclusive 0 STOP")).word);
    first.reset();
    EXPECT_EQ("refused", parse(b.ask("exclusive 0 STOP")).word);
    second.reset();
    EXPECT_EQ("ok", b.ask("exclusive 0 STOP"));
}

TEST(InstanceMutexProcesses, KilledHolderReleasesAndItsPendingFileIsReplaced) {
    TempDir dir;
    {
        LockChild a(dir);
        ASSERT_EQ("ready", a.ready());
        ASSERT_EQ("ok", a.ask("exclusive 0 STOP"));
        a.kill();
    }
    // The dead holder's file stays behind, but no longer blocks anyone.
    EXPECT_EQ("STOP\n", qozel_test::read_file(dir.file(".zel_pending")));
    ti::instance_mutex mutex(dir.upath());
    EXPECT_TRUE(mutex.acquire_shared_scoped_lock()->owns());
    {
        auto lock = mutex.acquire_exclusive_scoped_lock("START", pt::seconds(2));
        EXPECT_EQ("START\n", qozel_test::read_file(dir.file(".zel_pending")));
    }
    EXPECT_FALSE(qozel_test::exists(dir.file(".zel_pending")));
}

TEST(InstanceMutexProcesses, LinksPlantedAtThePendingFileAreNeverFollowed) {
    TempDir dir;
    const std::string pending = dir.file(".zel_pending");
    const std::string target = dir.file("target");
    ti::instance_mutex mutex(dir.upath());

    // Dangling: the named file is not created.
    ASSERT_EQ(0, ::symlink(target.c_str(), pending.c_str()));
    {
        auto lock = mutex.acquire_exclusive_scoped_lock("STOP", pt::seconds(0));
        EXPECT_FALSE(qozel_test::exists(target));
    }
    EXPECT_FALSE(qozel_test::exists(target));
    EXPECT_FALSE(qozel_test::exists(pending)) << "the link itself is removed on release";

    // To a real file: it is neither truncated nor written, and a refusal
    // does not read it.
    qozel_test::write_file(target, "STOP\nprecious\n");
    ASSERT_EQ(0, ::symlink(target.c_str(), pending.c_str()));
    LockChild b(dir);
    ASSERT_EQ("ready", b.ready());
    {
        auto lock = mutex.acquire_exclusive_scoped_lock("START", pt::seconds(0));
        EXPECT_EQ("STOP\nprecious\n", qozel_test::read_file(target));
        const reply r = parse(b.ask("shared"));
        EXPECT_EQ("refused", r.word);
        EXPECT_EQ("-", r.operation);
    }
    EXPECT_EQ("STOP\nprecious\n", qozel_test::read_file(target));
}

TEST(InstanceMutexProcesses, FifoPlantedAtThePendingFileBlocksNothing) {
    TempDir dir;
    const std::string pending = dir.file(".zel_pending");
    ASSERT_EQ(0, ::mkfifo(pending.c_str(), 0600));
    LockChild b(dir);
    ASSERT_EQ("ready", b.ready());

    // Writing: B's exclusive request returns instead of waiting for a reader.
    EXPECT_EQ("ok", b.ask("exclusive 0 STOP"));
    ASSERT_EQ("released", b.ask("release"));

    // Reading: B's refused shared request returns at once, naming nothing.
    ti::instance_mutex mutex(dir.upath());
    auto lock = mutex.acquire_exclusive_scoped_lock("STOP", pt::seconds(0));
    ::unlink(pending.c_str());
    ASSERT_EQ(0, ::mkfifo(pending.c_str(), 0600));
    const reply r = parse(b.ask("shared"));
    EXPECT_EQ("refused", r.word);
    EXPECT_EQ("-", r.operation);
    EXPECT_LT(r.ms, qozel_test::hang_ms) << "ms";
}

TEST(InstanceMutexProcesses, LinksPlantedAtTheLockFileCreateAndTruncateNothing) {
    TempDir dir;
    const std::string lock_file = dir.file(".zel_lock");
    const std::string target = dir.file("target");

    // Dangling: the mutex cannot open it, and the named file is not created.
    ASSERT_EQ(0, ::symlink(target.c_str(), lock_file.c_str()));
    EXPECT_THROW(ti::instance_mutex{dir.upath()}, boost::interprocess::interprocess_exception);
    EXPECT_FALSE(qozel_test::exists(target));

    // To a real file: the link is not followed (the lock file is the
    // instance's own), for writing or for reading, and the file is as it was.
    qozel_test::write_file(target, "precious");
    for (const auto access : {ti::lock_access::read_write, ti::lock_access::reading}) {
        try {
            ti::instance_mutex mutex(dir.upath(), access);
            ADD_FAILURE() << "the mutex opened a link";
        } catch (const boost::interprocess::interprocess_exception& e) {
            EXPECT_EQ(ELOOP, e.get_native_error());
        }
    }
    EXPECT_EQ("precious", qozel_test::read_file(target));
}
