// The recovery's acting steps with processes the test starts: carry_out()
// judges each planned process again at the moment it signals it and
// deletes the files only once every signalled one has ended; stop_ladder()
// sends the stop command only to the instance's own master and kills what
// a fresh diagnosis attributes to the instance when the master stays.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <tav/instance/diagnosis.hpp>

#include "support/fixtures.hpp"
#include "support/instance_fixture.hpp"
#include "support/named_process.hpp"
#include "support/script_server.hpp"

namespace {

namespace ti = tav::instance;
using qozel_test::Action;
using qozel_test::InstanceDir;
using qozel_test::NamedProcess;
using qozel_test::ScriptServer;
using qozel_test::exists;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

ti::diagnosis diagnose(const InstanceDir& dir) { return ti::diagnose(dir.upath(), steady_clock::now() + 2s); }

bool deleted(const std::vector<ti::run_file>& files, const std::string& path) {
    for (const auto& f : files)
        if (f.path.native() == path) return true;
    return false;
}

// A master of the instance that nothing answers for: the plan signals it,
// carry_out() signals it and, once it has ended, deletes the records. A
// deadline already passed still leaves the signalled process its half
// second to end.
TEST(CarryOut, SignalsThePlannedProcessThenDeletesTheFiles) {
    InstanceDir dir;
    NamedProcess master("zel_master_app", dir.str());
    dir.write_master_pid(master.pid());
    dir.write_endpoint(qozel_test::unused_port());
    const auto d = diagnose(dir);
    ASSERT_EQ(d.state, ti::instance_state::wedged) << d.summary;

    const auto plan = ti::plan_recovery(d, ti::recovery_kind::kill, false);
    ASSERT_FALSE(plan.keep_files) << plan.keep_reason;
    const auto out = ti::carry_out(d, plan, steady_clock::now() - 1s);
    ASSERT_EQ(out.signals.size(), 1u);
    EXPECT_TRUE(out.signals[0].signalled) << out.signals[0].reason;
    EXPECT_EQ(out.signals[0].process.pid, master.pid());
    EXPECT_TRUE(out.still_alive.empty());
    EXPECT_FALSE(out.files_kept) << out.kept_reason;
    EXPECT_FALSE(out.denied);
    EXPECT_TRUE(deleted(out.deleted, dir.file(".zel_master_pid")));
    EXPECT_TRUE(deleted(out.deleted, dir.file(".zel_control_endpoint")));
    EXPECT_FALSE(exists(dir.file(".zel_master_pid")));
    EXPECT_FALSE(exists(dir.file(".zel_control_endpoint")));
    EXPECT_TRUE(master.wait_dead(30000ms));
}

// What changed between the plan and the act decides: the plan is no
// licence. A planned process that has ended is not signalled and keeps
// nothing; an ID that now names a program of another name is not
// signalled, lives on, and keeps the files.
TEST(CarryOut, JudgesEachPlannedProcessAgainWhenItActs) {
    struct Case {
        const char* name;
        bool replaced;  // the planned ID names another program (else the process has ended)
        bool files_kept;
        const char* reason;  // the start of the outcome's reason
    };
    const Case cases[] = {
        {"ended since the plan", false, false, "no process has this ID"},
        {"another program at the planned ID", true, true, "not the instance's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstanceDir dir;
        auto master = std::make_unique<NamedProcess>("zel_master_app", dir.str());
        dir.write_master_pid(master->pid());
        dir.write_endpoint(qozel_test::unused_port());
        const auto d = diagnose(dir);
        auto plan = ti::plan_recovery(d, ti::recovery_kind::kill, false);
        ASSERT_EQ(plan.processes.size(), 1u);
        ASSERT_TRUE(plan.processes[0].signal);

        std::unique_ptr<NamedProcess> other;
        if (c.replaced) {
            // The same folder, another name: only the name tells it apart.
            other = std::make_unique<NamedProcess>("zel_other_app", dir.str());
            plan.processes[0].process.pid = other->pid();
        } else {
            master->end();
        }
        const auto out = ti::carry_out(d, plan, steady_clock::now() + 2s);
        ASSERT_EQ(out.signals.size(), 1u);
        EXPECT_FALSE(out.signals[0].signalled);
        EXPECT_EQ(out.signals[0].reason.rfind(c.reason, 0), 0u) << out.signals[0].reason;
        EXPECT_TRUE(out.still_alive.empty());
        EXPECT_EQ(out.files_kept, c.files_kept) << out.kept_reason;
        EXPECT_EQ(exists(dir.file(".zel_master_pid")), c.files_kept);
        if (c.replaced) {
            EXPECT_EQ(out.kept_reason, "The files of the run are kept: a process of the instance has not ended.");
            EXPECT_TRUE(other->alive());
            EXPECT_TRUE(master->alive());
        }
    }
}

// A master in doubt (it runs in a folder that is no instance) is signalled
// only when forced; without force the plan keeps the files and carry_out()
// keeps them for the plan's reason.
TEST(CarryOut, KeepsTheFilesWhileAProcessInDoubtLives) {
    InstanceDir dir;
    qozel_test::TempDir elsewhere;
    NamedProcess master("zel_master_app", elsewhere.str());
    dir.write_master_pid(master.pid());
    dir.write_endpoint(qozel_test::unused_port());
    const auto d = diagnose(dir);
    ASSERT_EQ(d.processes.size(), 1u);
    ASSERT_EQ(d.processes[0].verdict, ti::process_verdict::doubtful) << d.processes[0].reason;

    const auto kept_plan = ti::plan_recovery(d, ti::recovery_kind::kill, false);
    ASSERT_TRUE(kept_plan.keep_files);
    const auto kept = ti::carry_out(d, kept_plan, steady_clock::now() + 2s);
    EXPECT_TRUE(kept.signals.empty());
    EXPECT_TRUE(kept.files_kept);
    EXPECT_EQ(kept.kept_reason, kept_plan.keep_reason);
    EXPECT_TRUE(kept.deleted.empty());
    EXPECT_TRUE(master.alive());
    EXPECT_TRUE(exists(dir.file(".zel_master_pid")));

    const auto forced = ti::carry_out(d, ti::plan_recovery(d, ti::recovery_kind::kill, true), steady_clock::now() + 5s);
    ASSERT_EQ(forced.signals.size(), 1u);
    EXPECT_TRUE(forced.signals[0].signalled) << forced.signals[0].reason;
    EXPECT_FALSE(forced.files_kept) << forced.kept_reason;
    EXPECT_TRUE(master.wait_dead(30000ms));
    EXPECT_FALSE(exists(dir.file(".zel_master_pid")));
}

// The stop command reaches the recorded endpoint only when the instance's
// own master serves it; a master that obeys is left to exit and what it
// left is deleted, one that stays is killed, and a peer that is not the
// instance's master is never sent the command.
TEST(StopLadder, StopsOnlyTheInstancesMasterAndKillsWhatStays) {
    enum class where { root, elsewhere, gone };
    struct Case {
        const char* name;
        where master;       // where the recorded master runs, or gone
        bool answers_own;   // the peer answers the ping with the recorded ID (else with 1)
        bool obeys;         // the master ends once it is sent the stop command
        bool stop_sent;
        bool stopped;
        bool signalled;     // the recovery signals the master
        bool files_deleted;
    };
    const Case cases[] = {
        {"the instance's master obeys", where::root, true, true, true, true, false, true},
        {"the instance's master stays", where::root, true, false, true, false, true, true},
        {"another program answers", where::gone, false, false, false, false, false, true},
        {"a master in doubt answers", where::elsewhere, true, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstanceDir dir;
        qozel_test::TempDir elsewhere;
        auto master = std::make_unique<NamedProcess>("zel_master_app",
                                                     c.master == where::root ? dir.str() : elsewhere.str());
        const long pid = master->pid();
        if (c.master == where::gone) master->end();
        dir.write_master_pid(pid);
        ScriptServer server;
        server.then(Action::text("ack " + std::to_string(c.answers_own ? pid : 1) + " up\n"));
        server.then(Action::text("0 stopping\n"));
        dir.write_endpoint(server.port());
        const auto d = diagnose(dir);

        // The master's exit on the stop command, as the server's own.
        std::thread exit_on_stop;
        if (c.obeys) {
            exit_on_stop = std::thread([&] {
                if (server.wait_until([](const std::string& got, bool) { return got.find("stop\n") != std::string::npos; },
                                      30000ms))
                    master->end();
            });
        }
        const auto out = ti::stop_ladder(d, false, steady_clock::now() + 2s);
        if (exit_on_stop.joinable()) exit_on_stop.join();

        EXPECT_EQ(out.stop_sent, c.stop_sent);
        EXPECT_EQ(server.received().find("stop\n") != std::string::npos, c.stop_sent) << server.received();
        if (c.stop_sent) {
            EXPECT_TRUE(out.reply.answered) << out.reply.error;
            EXPECT_EQ(out.reply.status, 0);
            EXPECT_EQ(out.reply.text, "stopping");
        }
        EXPECT_EQ(out.stopped, c.stopped);
        EXPECT_EQ(out.plan.kind, c.stopped ? ti::recovery_kind::purge : ti::recovery_kind::kill);
        const bool signalled = out.recovery.signals.size() == 1 && out.recovery.signals[0].signalled;
        EXPECT_EQ(signalled, c.signalled);
        EXPECT_EQ(!exists(dir.file(".zel_master_pid")), c.files_deleted) << out.recovery.kept_reason;
        EXPECT_EQ(deleted(out.recovery.deleted, dir.file(".zel_control_endpoint")), c.files_deleted);
        if (c.signalled) {
            EXPECT_TRUE(master->wait_dead(30000ms));
        }
        if (c.master == where::elsewhere) {
            EXPECT_TRUE(master->alive());
        }
    }
}

}  // namespace
