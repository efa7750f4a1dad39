// Controller construction, accessors, lock requests and destruction.
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/optional/optional_io.hpp>
#include <boost/system/system_error.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/elapsed.hpp"
#include "support/fixtures.hpp"
#include "support/instance_fixture.hpp"
#include "support/script_server.hpp"
#include <tav/config/records.hpp>
#include <tav/config/server_settings.hpp>
#include <tav/i18n/convert.hpp>
#include <tav/instance/Controller.hpp>
#include <tav/instance/error_code.hpp>
#include <tav/instance/instance_mutex.hpp>
#include <tav/instance/exceptions.hpp>
#include <tav/instance/main_config.hpp>

namespace ti = tav::instance;
namespace pt = boost::posix_time;
using qozel_test::Action;

namespace {

// Runs Controller against instance folders made on disk, child processes and a scripted peer in
// place of a master. A typical test builds a folder, constructs a Controller on an io_service that
// outlives it, and checks accessors, thrown errors, files left behind and progress text. The
// progress stream is passed by pointer and outlives the Controller, so tests of destruction close
// an inner scope before reading it. Lock tests need a second process as the competing holder, and
// connection tests set control_endpoint before they call connect().
const char* const uuid_text = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Runs `construct` and returns the system error it throws.
template <class F>
boost::system::system_error system_error_of(F construct) {
    try {
        construct();
    } catch (const boost::system::system_error& e) {
        // Returned by value, because the caught object ends with the handler while callers still
        // read its code and text.
        return e;
    }
    // Reached when `construct` returns normally. There is no error to return, so throwing fails
    // the calling test; exceptions of other types pass through unchanged.
    throw std::runtime_error("no system error was thrown");
}

TEST(ControllerConstruction, BindsToAValidInstance) {
    qozel_test::InstanceDir instance({"--log-root logs", "# a comment", "--worker-restart-interval 30"}, "1.2");
    // The trailing newline is deliberate: the UUID must be read without it.
    qozel_test::write_file(instance.file("uuid"), std::string(uuid_text) + "\n");
    boost::asio::io_service io;
    std::basic_ostringstream<char16_t> out;
    {
        ti::Controller c(io, instance.upath(), &out);
        EXPECT_EQ(boost::uuids::string_generator()(uuid_text), c.instance_uuid());
        // The version file has two parts, so "1.2" must compare equal to 1.2.0.
        EXPECT_EQ(ti::VersionNumber(1, 2, 0), c.instance_version());
        // ASSERT rather than EXPECT, since the next line dereferences the optional and an empty
        // one must end the test first.
        ASSERT_TRUE(c.settings().log_root());
        EXPECT_EQ(u"logs", *c.settings().log_root());
        ASSERT_TRUE(c.settings().worker_restart_interval());
        EXPECT_EQ(30ul, *c.settings().worker_restart_interval());
        EXPECT_EQ(instance.upath(), c.settings().root());
        EXPECT_FALSE(c.is_connected());
        EXPECT_FALSE(c.control_endpoint);
        EXPECT_FALSE(c.master_pid);
        EXPECT_EQ(0u, c.reply_buffer().size());
    }
    // Neither construction nor destruction of an unconnected Controller
    // writes a progress line.
    EXPECT_EQ(u"", out.str());
}

TEST(ControllerConstruction, CreatesAMissingUuidFileAndKeepsIt) {
    qozel_test::InstanceDir instance;
    boost::asio::io_service io;
    ti::Controller c(io, instance.upath(), nullptr);
    // The created file holds the bare UUID text with no newline, while the test above reads one
    // that ends in a newline. Both forms therefore have to stay readable.
    EXPECT_EQ(boost::uuids::to_string(c.instance_uuid()), qozel_test::read_file(instance.file("uuid")));
    EXPECT_TRUE(qozel_test::exists(instance.file(".zel_lock")));
}

TEST(ControllerConstruction, MissingVersionThrowsAfterTheLockAndUuidFilesAreMade) {
    qozel_test::TempDir dir;
    boost::asio::io_service io;
    // A plain TempDir has no .zel_version, so the constructor throws and no destructor of the
    // Controller runs. The files checked below are what the failed construction leaves behind.
    const auto e = system_error_of([&] { ti::Controller c(io, dir.upath(), nullptr); });
    EXPECT_EQ(ti::error_code::instance_version_file_error(), e.code());
    const std::string what = e.what();
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(0u, what.rfind("unknown instance version -- error when open file \"" + dir.file(".zel_version") +
                                 "\" ",
                             0))
        << what;
    const std::string tail = ": " + e.code().message();
    // The match must start exactly one tail length before the end. For "ab: c" and the tail ": c"
    // that is 5 - 3 = 2. The wording between prefix and tail is left open.
    EXPECT_EQ(what.size() - tail.size(), what.rfind(tail)) << what;
    EXPECT_TRUE(qozel_test::exists(dir.file(".zel_lock")));
    EXPECT_TRUE(qozel_test::exists(dir.file("uuid")));
}

TEST(ControllerConstruction, MalformedUuidGivesTheCodesMessageAlone) {
    qozel_test::InstanceDir instance;
    qozel_test::write_file(instance.file("uuid"), "0f8fad5b-d9cb\n");
    boost::asio::io_service io;
    const auto e = system_error_of([&] { ti::Controller c(io, instance.upath(), nullptr); });
    EXPECT_EQ(ti::error_code::instance_uuid_format_error(), e.code());
    EXPECT_EQ(e.code().message(), std::string(e.what()));
    // A malformed file is left as it was; only a missing one is replaced by a new UUID.
    EXPECT_EQ("0f8fad5b-d9cb\n", qozel_test::read_file(instance.file("uuid")));
}

TEST(ControllerConstruction, SettingsThatDoNotParseGiveTheParsersSentence) {
    qozel_test::InstanceDir instance({"--no-such-option x"});
    boost::asio::io_service io;
    const auto e = system_error_of([&] { ti::Controller c(io, instance.upath(), nullptr); });
    // Only the category is pinned, by address, so the parser may choose its code freely as long as
    // the message ends with that code's text.
    EXPECT_EQ(&tav::config::settings_category(), &e.code().category());
    EXPECT_EQ("unknown key '--no-such-option' with value 'x' (in file '" +
                  ti::main_config_path(instance.upath()).utf8() + "'): " + e.code().message(),
              std::string(e.what()));
}

TEST(ControllerConstruction, InvalidSettingsNameTheMainConfigFile) {
    // The key is known here and only its value is wrong, which raises invalid_config instead of
    // the parser's system error.
    qozel_test::InstanceDir instance({"--log-severity loud"});
    boost::asio::io_service io;
    try {
        ti::Controller c(io, instance.upath(), nullptr);
        ADD_FAILURE() << "no invalid_config";
    } catch (const ti::invalid_config& e) {
        const std::string what = e.what();
        const std::string tail = "(in file '" + instance.str() + "/config/main_config')";
        EXPECT_EQ(0u, what.rfind("option '--log-severity': 'loud' is not one of", 0)) << what;
        // Guards the subtraction below: with a message shorter than the tail the unsigned
        // difference would wrap and substr would throw.
        ASSERT_GE(what.size(), tail.size());
        EXPECT_EQ(tail, what.substr(what.size() - tail.size())) << what;
    }
}

// A child process that holds the exclusive lock on `root` as "START" until
// it is killed.
class ExclusiveHolder {
public:
    // The pipe is a handshake: the child writes one byte only once it has the lock, so when the
    // constructor returns, held() tells whether the lock is really taken.
    explicit ExclusiveHolder(const tav::util::upath& root) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        // The child must never return into the test runner. It either pauses until killed or
        // leaves through _exit, which skips the exit handlers and stream buffers inherited from
        // the parent.
        if (pid_ == 0) {
            ::close(fds[0]);
            try {
                ti::instance_mutex mutex(root);
                auto lock = mutex.acquire_exclusive_scoped_lock("START", pt::seconds(5));
                (void)!::write(fds[1], "k", 1);
                // pause() returns after a handled signal, hence the loop; leaving this scope would
                // release the lock.
                for (;;) ::pause();
            } catch (...) {
            }
            ::_exit(1);
        }
        ::close(fds[1]);
        pollfd p = {fds[0], POLLIN, 0};
        char c = 0;
        // If the child fails, its end of the pipe closes and poll wakes at end of file. The read
        // then gives 0 bytes and held_ stays false without the full 5 s wait. This relies on the
        // parent having closed its own write end first.
        held_ = ::poll(&p, 1, 5000) == 1 && ::read(fds[0], &c, 1) == 1;
        ::close(fds[0]);
    }
    ~ExclusiveHolder() { end(); }
    bool held() const { return held_; }
    // Kills the child and waits for it, so the process is gone when this returns. Resetting pid_
    // makes a second call do nothing, which the destructor needs after an explicit end().
    void end() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

// Returns how long a refused request took, in milliseconds. The error must name the holder's
// operation, "START", not the "STOP" asked for here.
long ms_refused(ti::Controller& c, const boost::optional<pt::time_duration>& timeout) {
    const auto start = std::chrono::steady_clock::now();
    try {
        c.acquire_exclusive_scoped_lock("STOP", timeout);
        ADD_FAILURE() << "the exclusive lock was granted";
    } catch (const ti::ping_pending_operation_error& e) {
        EXPECT_EQ(boost::optional<std::string>("START"), e.pending_operation);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

TEST(ControllerLocks, ExclusiveRequestWaitsTheGivenTimeOrFiveSeconds) {
    qozel_test::InstanceDir instance;
    ExclusiveHolder holder(instance.upath());
    ASSERT_TRUE(holder.held());
    boost::asio::io_service io;
    ti::Controller c(io, instance.upath(), nullptr);

    // The mutex counts its deadline in whole seconds of the clock, so a
    // request ends up to one second before its timeout. A loaded machine
    // stretches both waits alike: the default one is the longer by about
    // three seconds whatever the load.
    const long given = ms_refused(c, pt::seconds(2));
    // A 2 s timeout may end after little more than 1000 ms, as explained above; 900 leaves a
    // margin of 100 ms.
    EXPECT_GE(given, 900) << "ms";
    EXPECT_LT(given, 2000 + qozel_test::load_slack_ms) << "ms";
    const long by_default = ms_refused(c, boost::none);
    const long default_ms = static_cast<long>(ti::Controller::default_timeout.total_milliseconds());
    // The same allowance of one second plus 100 ms, so a default of 5000 ms must last at least
    // 3900 ms.
    EXPECT_GE(by_default, default_ms - 1100) << "ms";
    EXPECT_LT(by_default, default_ms + qozel_test::load_slack_ms) << "ms";
    EXPECT_GT(by_default - given, 1000) << "ms: the default wait is longer than the 2 s given";

    // The same Controller must get the lock once the holder is dead, so its earlier refusals leave
    // nothing that blocks it.
    holder.end();
    const auto lock = c.acquire_exclusive_scoped_lock("STOP", pt::seconds(2));
    ASSERT_TRUE(lock);
    // Read while `lock` is still in scope, so this is the record of the operation in progress.
    EXPECT_EQ("STOP\n", qozel_test::read_file(instance.file(".zel_pending")));
}

TEST(ControllerLocks, TheSharedLockRequestGivesTheSharedLock) {
    qozel_test::InstanceDir instance;
    boost::asio::io_service io;
    ti::Controller c(io, instance.upath(), nullptr);
    const auto shared = c.acquire_exclusive_shared_lock();
    ASSERT_TRUE(shared);
    EXPECT_TRUE(shared->owns());
    // A second request gives back the lock already held instead of making another.
    EXPECT_EQ(shared, c.acquire_exclusive_shared_lock());
}

TEST(ControllerDestruction, SendsCloseOnceOnAnOpenConnection) {
    qozel_test::InstanceDir instance;
    qozel_test::ScriptServer server;
    boost::asio::io_service io;
    std::basic_ostringstream<char16_t> out;
    {
        ti::Controller c(io, instance.upath(), &out);
        c.control_endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), server.port());
        c.connect();
    }
    // The wait comes first because received() is complete only after the peer has seen the
    // connection close.
    ASSERT_TRUE(server.wait_peer_closed());
    EXPECT_EQ("close\n", server.received());
    // Both lines come from connect(). The exact comparison shows that a successful close adds no
    // progress text.
    EXPECT_EQ("Connecting to server's control socket...\ndone: Success (0)\n", tav::i18n::ustring_to_utf8(out.str()));
}

TEST(ControllerDestruction, AGonePeerIsReportedAndDestructionCompletes) {
    qozel_test::InstanceDir instance;
    qozel_test::ScriptServer server;
    boost::asio::io_service io;
    std::basic_ostringstream<char16_t> out;
    {
        ti::Controller c(io, instance.upath(), &out);
        c.control_endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), server.port());
        c.connect();
        server.then(Action::hang_up());
        c.send_command("bye\n");
        // The peer hangs up instead of answering, so the read fails.
        EXPECT_THROW(c.wait_for_reply(), boost::system::system_error);
        // The first write after the peer closed draws its reset.
        boost::system::error_code ec;
        // The overload with an error code is used because this write may succeed or fail; neither
        // outcome should end the test.
        c.send_command("again\n", ec);
        // Gives the reset time to arrive, so that the write made by the destructor is the one that
        // fails.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Drops the lines written by connect(), leaving only what destruction reports.
        out.str(std::u16string());
        // A failed read does not mark the Controller as disconnected. Without this the destructor
        // would have no connection to close and the test would prove nothing.
        ASSERT_TRUE(c.is_connected());
    }
    const std::string progress = tav::i18n::ustring_to_utf8(out.str());
    EXPECT_EQ(0u, progress.rfind("Error: ", 0)) << progress;
    EXPECT_EQ(1, std::count(progress.begin(), progress.end(), '\n')) << progress;
}

// A reading Controller binds to an instance its user may only read: with no
// lock file and none creatable it goes on without the lock and says so.
TEST(ControllerReading, WorksOnAnInstanceItsUserMayOnlyRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    qozel_test::InstanceDir instance;
    // Other users may list and enter the folder but not create files in it, which is what stops
    // the lock file from being made.
    ASSERT_EQ(0, ::chmod(instance.str().c_str(), 0755));
    // The switch of user happens in a child, so the test runner keeps its root rights for cleanup
    // and later tests.
    qozel_test::Child child([&](int fd) {
        if (!qozel_test::become_nobody()) return 1;
        boost::asio::io_service io;
        try {
            // With the default access a lock file that cannot be created is fatal, in contrast to
            // lock_access::reading below.
            ti::Controller c(io, instance.upath(), nullptr);
            qozel_test::write_text(fd, "default opened\n");
        } catch (const boost::interprocess::interprocess_exception&) {
            qozel_test::write_text(fd, "default refused\n");
        }
        std::basic_ostringstream<char16_t> out;
        ti::Controller c(io, instance.upath(), &out, ti::lock_access::reading);
        const auto lock = c.acquire_exclusive_shared_lock();
        // The lock object exists even without the file, and owns() is what tells the two cases
        // apart.
        qozel_test::write_text(fd, std::string(lock->owns() ? "owned\n" : "not owned\n") +
                                       tav::i18n::ustring_to_utf8(out.str()));
        return 0;
    });
    std::string output;
    ASSERT_EQ(0, child.finish(output, std::chrono::seconds(60)));
    EXPECT_EQ("default refused\nnot owned\nGoing on without the instance lock: " + instance.file(".zel_lock") +
                  " is absent and cannot be created (Permission denied)\n",
              output);
    EXPECT_FALSE(qozel_test::exists(instance.file(".zel_lock")));
}

}  // namespace
