// The instance mutex under load from real processes: many processes mixing
// shared and exclusive requests must never overlap an exclusive holder with
// anyone, and a holder killed at any point must never keep the lock from the
// next process. Every child is killed and reaped by its PID; every wait is
// bounded.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <tav/instance/exceptions.hpp>
#include <tav/instance/instance_mutex.hpp>

#include "support/child.hpp"
#include "support/elapsed.hpp"
#include "support/fixtures.hpp"

namespace {

namespace ti = tav::instance;
namespace pt = boost::posix_time;
using clock_type = std::chrono::steady_clock;
using qozel_test::Child;
using qozel_test::write_text;
using std::chrono::milliseconds;

// Creates `path` exclusively; false when something is there already.
bool create_marker(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Whether the folder holds an entry whose name begins with `prefix`.
bool has_entry_with_prefix(const std::string& dir, const std::string& prefix) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return true;  // counts as a fault: the folder must be there
    bool found = false;
    while (const dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

TEST(LockStress, ManyProcessesMixingSharedAndExclusiveNeverOverlap) {
    constexpr int processes = 32;
    constexpr int rounds = 500;
    qozel_test::TempDir dir;
    const std::string root = dir.str();
    // The markers live beside the lock files, in a folder of their own.
    const std::string markers = dir.file("markers");
    ASSERT_EQ(0, ::mkdir(markers.c_str(), 0700));
    const std::string exclusive_marker = markers + "/exclusive";

    // Every child waits until the start pipe is closed, so that all begin
    // together.
    int start[2];
    ASSERT_EQ(0, ::pipe2(start, O_CLOEXEC));
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < processes; ++i) {
        children.push_back(std::make_unique<Child>([&, i](int out) {
            ::close(start[1]);
            char c;
            while (::read(start[0], &c, 1) < 0 && errno == EINTR) {
            }
            std::mt19937 random(static_cast<unsigned>(i) * 7919u + 17u);
            ti::instance_mutex mutex{tav::util::upath(root)};
            const std::string shared_marker = markers + "/shared-" + std::to_string(::getpid());
            int exclusive = 0, shared = 0, refusals = 0, overlaps = 0;
            for (int round = 0; round < rounds; ++round) {
                if (random() % 4 == 0) {
                    // The wait is far longer than the whole test may take.
                    const auto lock = mutex.acquire_exclusive_scoped_lock("STRESS", pt::seconds(120));
                    if (!create_marker(exclusive_marker)) ++overlaps;
                    if (has_entry_with_prefix(markers, "shared-")) ++overlaps;
                    if (random() % 2 == 0) std::this_thread::yield();
                    if (::unlink(exclusive_marker.c_str()) != 0) ++overlaps;
                    ++exclusive;
                } else {
                    // A shared request never waits: it is refused while an
                    // exclusive holder is there, and tried again.
                    std::shared_ptr<ti::instance_mutex::shared_lock> lock;
                    const auto give_up = clock_type::now() + std::chrono::seconds(120);
                    while (!lock) {
                        try {
                            lock = mutex.acquire_shared_scoped_lock();
                        } catch (const ti::ping_pending_operation_error&) {
                            ++refusals;
                            if (clock_type::now() > give_up) return 3;
                            std::this_thread::sleep_for(std::chrono::microseconds(50));
                        }
                    }
                    if (!create_marker(shared_marker)) ++overlaps;
                    if (::access(exclusive_marker.c_str(), F_OK) == 0) ++overlaps;
                    if (::unlink(shared_marker.c_str()) != 0) ++overlaps;
                    ++shared;
                }
            }
            std::ostringstream report;
            report << exclusive << " " << shared << " " << refusals << " " << overlaps;
            write_text(out, report.str());
            return 0;
        }));
    }
    ::close(start[0]);
    const auto began = clock_type::now();
    ::close(start[1]);

    const auto deadline = began + std::chrono::seconds(90);
    const auto left = [&] { return std::chrono::duration_cast<milliseconds>(deadline - clock_type::now()); };
    long exclusive = 0, shared = 0, refusals = 0, overlaps = 0;
    for (auto& child : children) {
        std::string report;
        ASSERT_EQ(0, child->finish(report, left())) << "a child failed or did not finish: " << report;
        std::istringstream fields(report);
        long e = 0, s = 0, r = 0, o = 0;
        ASSERT_TRUE(static_cast<bool>(fields >> e >> s >> r >> o)) << report;
        EXPECT_EQ(rounds, e + s);
        exclusive += e;
        shared += s;
        refusals += r;
        overlaps += o;
    }
    const auto took = std::chrono::duration_cast<milliseconds>(clock_type::now() - began).count();
    EXPECT_EQ(0, overlaps);
    EXPECT_GT(exclusive, 0);
    EXPECT_GT(shared, 0);
    EXPECT_FALSE(qozel_test::exists(dir.file(".zel_pending")));
    EXPECT_FALSE(qozel_test::exists(exclusive_marker));
    std::cout << processes << " processes x " << rounds << " rounds: " << exclusive << " exclusive, " << shared
              << " shared (" << refusals << " refusals retried), " << overlaps << " overlaps, " << took << " ms\n";
}

TEST(LockStress, AHolderKilledAnywhereNeverKeepsTheLock) {
    constexpr int kills = 200;
    qozel_test::TempDir dir;
    const std::string root = dir.str();
    const std::string marker = dir.file("held");
    ti::instance_mutex mutex(dir.upath());
    std::mt19937 random(20240917u);
    long slowest_ms = 0;
    for (int i = 0; i < kills; ++i) {
        // The holder takes and drops the exclusive lock (and now and then
        // the shared one) as fast as it can, so that the kill lands in any
        // step: building the mutex, waiting, writing or removing the pending
        // file, holding, releasing.
        Child holder([&](int) {
            ti::instance_mutex own{tav::util::upath(root)};
            for (unsigned n = 0;; ++n) {
                if (n % 5 == 4) {
                    const auto lock = own.acquire_shared_scoped_lock();
                } else {
                    const auto lock = own.acquire_exclusive_scoped_lock("STOP", pt::seconds(60));
                    create_marker(marker);
                    ::unlink(marker.c_str());
                }
            }
            return 0;
        });
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        holder.kill_and_reap();
        ::unlink(marker.c_str());  // a holder killed while holding leaves it

        const auto asked = clock_type::now();
        std::shared_ptr<ti::exclusive_lock> lock;
        try {
            // A lock the kernel failed to release would refuse the request
            // when this wait ends: far longer than a free lock takes.
            lock = mutex.acquire_exclusive_scoped_lock("START", pt::milliseconds(qozel_test::hang_ms));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "kill " << i << ": the next exclusive request failed: " << e.what();
            continue;
        }
        const long ms = static_cast<long>(std::chrono::duration_cast<milliseconds>(clock_type::now() - asked).count());
        EXPECT_LT(ms, qozel_test::hang_ms) << "ms, kill " << i;
        slowest_ms = std::max(slowest_ms, ms);
        EXPECT_EQ("START\n", qozel_test::read_file(dir.file(".zel_pending")));
        lock.reset();
        EXPECT_FALSE(qozel_test::exists(dir.file(".zel_pending"))) << "kill " << i;
    }
    std::cout << kills << " holders killed; slowest next exclusive request: " << slowest_ms << " ms\n";
}

}  // namespace
