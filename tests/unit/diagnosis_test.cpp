// diagnose() on instances in each state, built from records, named child
// processes and a scripted peer on the control endpoint; and the recovery
// steps over a diagnosis (terminate, purge_files).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <system_error>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <tav/instance/diagnosis.hpp>
#include <tav/instance/instance_mutex.hpp>

#include "support/child.hpp"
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
using qozel_test::write_file;
using namespace std::chrono_literals;

ti::diagnosis diagnose(const InstanceDir& dir, std::chrono::milliseconds timeout = 2000ms) {
    return ti::diagnose(dir.upath(), std::chrono::steady_clock::now() + timeout);
}

// A PID that named a process a moment ago and names none now.
long gone_pid() {
    NamedProcess p("zel_gone");
    const long pid = p.pid();
    p.end();
    return pid;
}

// Whether `done` becomes true within 30 seconds.
template <class Done>
bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

const ti::process_evidence& master(const ti::diagnosis& d) {
    for (const auto& p : d.processes)
        if (p.role == "master") return p;
    throw std::runtime_error("no master in the diagnosis");
}

TEST(Diagnosis, StoppedAndNotAnInstanceChangeNothing) {
    InstanceDir dir;
    const auto d = diagnose(dir);
    EXPECT_EQ(ti::state_name(d.state), std::string("stopped"));
    EXPECT_EQ(ti::status_exit_code(d.state), 3);
    EXPECT_TRUE(d.processes.empty());
    EXPECT_TRUE(d.files.empty());
    // Read-only: neither the lock file nor the UUID is made.
    EXPECT_FALSE(exists(dir.file(".zel_lock")));
    EXPECT_FALSE(exists(dir.file("uuid")));

    qozel_test::TempDir empty;
    const auto none = ti::diagnose(empty.upath(), std::chrono::steady_clock::now() + 1s);
    EXPECT_EQ(none.state, ti::instance_state::not_an_instance);
    EXPECT_EQ(none.summary, empty.upath().native() + " is not an instance folder (it has no .zel_version)");
    EXPECT_NE(none.error.find("failed to open the instance version file"), std::string::npos) << none.error;
    EXPECT_EQ(ti::status_exit_code(none.state), 4);

    // A regular file is no folder: not a permission problem, even for root,
    // whom the file refuses a search as it refuses anyone.
    const std::string file = empty.str() + "/plain";
    write_file(file, "not an instance\n");
    const auto plain = ti::diagnose(ti::upath(file), std::chrono::steady_clock::now() + 1s);
    EXPECT_EQ(plain.state, ti::instance_state::not_an_instance) << plain.summary;
    EXPECT_EQ(plain.summary, file + " is not a folder");
    EXPECT_EQ(plain.action, ti::remedy_action::check_path);
}

// The states that records, processes and the peer on the endpoint decide.
TEST(Diagnosis, StatesFromRecordsProcessesAndPeer) {
    struct Case {
        const char* name;
        bool live_master;      // a zel_master_app runs for the master PID record
        bool master_in_root;   // ... in the instance root (else in another folder)
        const char* reply;     // the peer's answer to ping (PID for the master's), or null: silent
        bool peer;             // whether anything listens on the endpoint
        ti::instance_state state;
    };
    const Case cases[] = {
        {"running", true, true, "ack PID up", true, ti::instance_state::running},
        {"crashed", false, true, nullptr, false, ti::instance_state::crashed},
        {"wedged, silent", true, true, nullptr, true, ti::instance_state::wedged},
        {"wedged, another PID", true, true, "ack 1 up", true, ti::instance_state::wedged},
        {"wedged, no ack", true, true, "nak PID", true, ti::instance_state::wedged},
        {"impostor, master gone", false, true, "ack 1 up", true, ti::instance_state::impostor},
        // A master that runs in a folder that is no instance is in doubt,
        // whatever it answers: nothing is deleted while it lives.
        {"in doubt, master elsewhere", true, false, "ack PID up", true, ti::instance_state::wedged},
        {"in doubt, master elsewhere, nothing listens", true, false, nullptr, false, ti::instance_state::wedged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstanceDir dir;
        qozel_test::TempDir elsewhere;
        std::unique_ptr<NamedProcess> proc;
        long pid = gone_pid();
        if (c.live_master) {
            proc = std::make_unique<NamedProcess>("zel_master_app", c.master_in_root ? dir.str() : elsewhere.str());
            pid = proc->pid();
        }
        dir.write_master_pid(pid);
        ScriptServer server;
        if (c.reply) {
            std::string reply = c.reply;
            const auto at = reply.find("PID");
            if (at != std::string::npos) reply.replace(at, 3, std::to_string(pid));
            server.then(Action::text(reply + "\n"));
        }
        dir.write_endpoint(c.peer ? server.port() : qozel_test::unused_port());

        const auto d = diagnose(dir, 1500ms);
        EXPECT_EQ(ti::state_name(d.state), std::string(ti::state_name(c.state))) << d.summary;
        if (c.state == ti::instance_state::wedged && c.master_in_root && !c.reply) {
            // A deadline too short to ask leaves the state unknown, never
            // one that calls for a kill.
            const auto short_one = diagnose(dir, 100ms);
            EXPECT_EQ(short_one.state, ti::instance_state::unknown) << short_one.summary;
            EXPECT_EQ(short_one.action, ti::remedy_action::more_time);
        }
        EXPECT_EQ(master(d).alive, c.live_master);
        EXPECT_EQ(master(d).belongs, c.live_master && c.master_in_root) << master(d).reason;
        if (c.live_master && !c.master_in_root) {
            EXPECT_TRUE(master(d).elsewhere);
            EXPECT_EQ(master(d).verdict, ti::process_verdict::doubtful);
            EXPECT_EQ(master(d).reason.rfind("in doubt: it runs in ", 0), 0u) << master(d).reason;
            EXPECT_EQ(d.action, ti::remedy_action::kill_forced);
        }
        // The records are the files a purge would delete.
        EXPECT_EQ(d.files.size(), 2u);
    }
}

TEST(Diagnosis, ForeignHostBusyAndBrokenConfiguration) {
    {
        // Records of another machine name nothing here...
        InstanceDir dir;
        dir.write_master_pid(gone_pid());
        dir.write_endpoint(qozel_test::unused_port());
        dir.write_last_started("host: another-machine\narch: none\n");
        const auto d = diagnose(dir);
        EXPECT_EQ(d.state, ti::instance_state::foreign_host);
        EXPECT_FALSE(master(d).alive);
        EXPECT_EQ(d.action, ti::remedy_action::purge);
    }
    {
        // ... unless a master of the instance runs here: then the file of
        // the other host does not make its records deletable.
        InstanceDir dir;
        NamedProcess proc("zel_master_app", dir.str());
        dir.write_master_pid(proc.pid());
        dir.write_endpoint(qozel_test::unused_port());
        dir.write_last_started("host: another-machine\narch: none\n");
        const auto d = diagnose(dir);
        EXPECT_EQ(d.state, ti::instance_state::wedged) << d.summary;
        EXPECT_TRUE(master(d).belongs);
        EXPECT_TRUE(ti::plan_recovery(d, ti::recovery_kind::purge, false).keep_files);
    }
    {
        InstanceDir dir;
        qozel_test::Child holder([&](int fd) {
            ti::instance_mutex mutex(dir.upath());
            const auto lock = mutex.acquire_exclusive_scoped_lock("STOP", boost::posix_time::seconds(5));
            (void)fd;
            ::sleep(60);
            return 0;
        });
        ASSERT_TRUE(eventually([&] { return exists(dir.file(".zel_pending")); }));
        const auto d = diagnose(dir);
        EXPECT_EQ(d.state, ti::instance_state::busy);
        EXPECT_EQ(d.summary, "Another operation is already pending: STOP.");
        EXPECT_EQ(d.lock_holder.value_or(0), holder.pid());
        holder.kill_and_reap();
        EXPECT_EQ(diagnose(dir).state, ti::instance_state::stopped);
    }
    {
        // A running server with a configuration that cannot be loaded is
        // still found, through the records at their default names.
        InstanceDir dir({"--no-such-option 1"});
        NamedProcess proc("zel_master_app", dir.str());
        dir.write_master_pid(proc.pid());
        ScriptServer server;
        server.then(Action::text("ack " + std::to_string(proc.pid()) + " up\n"));
        dir.write_endpoint(server.port());
        const auto d = diagnose(dir);
        ASSERT_TRUE(d.config_error);
        EXPECT_NE(d.config_error->find("no-such-option"), std::string::npos) << *d.config_error;
        EXPECT_EQ(d.assumed.size(), 4u);
        EXPECT_EQ(d.state, ti::instance_state::running) << d.summary;
    }
}

TEST(Diagnosis, UnreadableForAnotherUser) {
    InstanceDir dir;
    ASSERT_EQ(::chmod(dir.str().c_str(), 0700), 0);
    qozel_test::Child child([&](int fd) {
        if (!qozel_test::become_nobody()) return 90;
        const auto d = ti::diagnose(dir.upath(), std::chrono::steady_clock::now() + 2s);
        qozel_test::write_text(fd, ti::state_name(d.state));
        return 0;
    });
    std::string out;
    EXPECT_EQ(child.finish(out, 30000ms), 0);
    EXPECT_EQ(out, "unreadable");
}

// Processes in doubt (a reused ID by the clocks, a master that runs in a
// folder that is no instance) are signalled with force alone, and while
// they live a plan keeps the files; a dry run signals nothing; purge_files
// removes a link at a record's name, not its target.
TEST(Diagnosis, TerminateAndPurgeFollowTheVerdicts) {
    InstanceDir dir;
    qozel_test::TempDir elsewhere;
    NamedProcess master_proc("zel_master_app", elsewhere.str());
    NamedProcess worker_proc("zel_worker_app", dir.str());
    write_file(dir.file("config/main_config"), "--pid-root " + dir.file("run") + "\n");
    write_file(dir.file("run/worker_0.pid"), std::to_string(worker_proc.pid()) + "\n");
    // The worker's file was written an hour before it started.
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("run/worker_0.pid").c_str(), times, 0), 0);
    dir.write_master_pid(master_proc.pid());
    const std::string target = elsewhere.file("kept");
    write_file(target, "x");
    ASSERT_EQ(::symlink(target.c_str(), dir.file(".zel_control_endpoint").c_str()), 0);

    const auto d = diagnose(dir);
    ASSERT_EQ(d.processes.size(), 2u);
    EXPECT_EQ(d.processes[1].reason, "in doubt: it started 1 h after its PID file was written");
    for (bool force : {false, true}) {
        const auto outcomes = ti::terminate(d, force, true);
        ASSERT_EQ(outcomes.size(), 2u);
        EXPECT_EQ(outcomes[0].process.role, "master");
        EXPECT_EQ(outcomes[0].signalled, force);
        EXPECT_EQ(outcomes[1].signalled, force);
        const auto plan = ti::plan_recovery(d, ti::recovery_kind::kill, force);
        EXPECT_EQ(plan.keep_files, !force);
        EXPECT_EQ(plan.files.size(), force ? 2u : 0u);
    }
    EXPECT_TRUE(master_proc.alive());
    EXPECT_TRUE(worker_proc.alive());
    EXPECT_TRUE(ti::plan_recovery(d, ti::recovery_kind::purge, true).keep_files);
    const auto outcomes = ti::terminate(d, true, false);
    EXPECT_TRUE(outcomes[0].signalled);
    EXPECT_TRUE(master_proc.wait_dead(30000ms));
    EXPECT_TRUE(worker_proc.wait_dead(30000ms));

    EXPECT_EQ(ti::purge_files(d, true).size(), 2u);
    EXPECT_TRUE(exists(dir.file(".zel_master_pid")));
    EXPECT_EQ(ti::purge_files(d, false).size(), 2u);
    EXPECT_FALSE(exists(dir.file(".zel_master_pid")));
    struct stat st;
    EXPECT_NE(::lstat(dir.file(".zel_control_endpoint").c_str(), &st), 0);
    EXPECT_TRUE(exists(target));
}

}  // namespace

namespace {

// The exact start record decides for the master without any clock: a
// backdated record does not put its master in doubt, a start record whose
// start differs proves the process another, a record file written anew
// (another size or modification time) makes the start record say nothing,
// and so does a hard-link copy of the instance (another root folder).
TEST(Diagnosis, StartRecordMakesIdentityExact) {
    InstanceDir dir;
    NamedProcess proc("zel_master_app", dir.str());
    dir.write_master_pid(proc.pid());
    dir.write_endpoint(qozel_test::unused_port());
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(".zel_master_pid").c_str(), times, 0), 0);
    EXPECT_EQ(master(diagnose(dir)).verdict, ti::process_verdict::doubtful);

    ti::record_master_start(dir.upath(), proc.pid());
    auto d = diagnose(dir);
    EXPECT_TRUE(d.start_record_applies);
    EXPECT_EQ(master(d).verdict, ti::process_verdict::instance) << master(d).reason;
    EXPECT_TRUE(master(d).exact);
    EXPECT_EQ(d.state, ti::instance_state::wedged);

    // Another start than the one recorded, while it runs in the root: the
    // folder and the start record disagree, and it is in doubt (nothing of
    // the run is deleted while it lives).
    std::string text = qozel_test::read_file(dir.file(ti::start_record_name));
    std::istringstream in(text);
    std::string boot, pid, ticks, rest;
    in >> boot >> pid >> ticks;
    std::getline(in, rest);
    write_file(dir.file(ti::start_record_name),
               boot + " " + pid + " " + std::to_string(std::stoull(ticks) + 1) + rest + "\n");
    d = diagnose(dir);
    EXPECT_EQ(master(d).verdict, ti::process_verdict::doubtful);
    EXPECT_EQ(master(d).reason,
              "in doubt: it runs for this root, but it started at another time than its start record says");
    EXPECT_TRUE(ti::plan_recovery(d, ti::recovery_kind::purge, false).keep_files);

    // A hard-link copy of the instance shares the start record and the
    // master PID record, and is another folder: the record says nothing
    // there.
    write_file(dir.file(ti::start_record_name), text);
    ASSERT_TRUE(ti::diagnose(dir.upath(), std::chrono::steady_clock::now() + 2s).start_record_applies);
    qozel_test::TempDir copies;
    const std::string copy = copies.file("copy");
    ASSERT_EQ(std::system(("cp -al '" + dir.str() + "' '" + copy + "'").c_str()), 0);
    d = ti::diagnose(tav::util::upath(copy), std::chrono::steady_clock::now() + 2s);
    EXPECT_FALSE(d.start_record_applies);
    EXPECT_FALSE(master(d).exact) << master(d).reason;

    // The record written anew (a second later than the one described):
    // the start record no longer applies, and the clocks alone put the
    // master in doubt again.
    times[0].tv_sec += 1;
    times[1] = times[0];
    write_file(dir.file("new_pid"), std::to_string(proc.pid()) + "\n");
    ASSERT_EQ(::rename(dir.file("new_pid").c_str(), dir.file(".zel_master_pid").c_str()), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(".zel_master_pid").c_str(), times, 0), 0);
    d = diagnose(dir);
    EXPECT_FALSE(d.start_record_applies);
    EXPECT_EQ(master(d).verdict, ti::process_verdict::doubtful);

    // A record that names another process is not written over.
    EXPECT_THROW(ti::record_master_start(dir.upath(), proc.pid() + 1), std::system_error);
}

// Processes found by the scan: a master that runs in the root without any
// record of it makes the instance crashed with a live master, and a plan
// kills it before any file goes.
TEST(Diagnosis, ScanFindsAMasterWithoutItsRecord) {
    InstanceDir dir;
    qozel_test::TempDir elsewhere;
    NamedProcess in_root("zel_master_app", dir.str());
    NamedProcess other("zel_master_app", elsewhere.str());
    const auto d = diagnose(dir);
    EXPECT_EQ(d.state, ti::instance_state::crashed) << d.summary;
    ASSERT_EQ(d.processes.size(), 1u);
    EXPECT_EQ(d.processes[0].pid, in_root.pid());
    EXPECT_EQ(d.processes[0].found_by, "scan");
    const auto plan = ti::plan_recovery(d, ti::recovery_kind::kill, false);
    ASSERT_EQ(plan.processes.size(), 1u);
    EXPECT_TRUE(plan.processes[0].signal);
    EXPECT_TRUE(ti::plan_recovery(d, ti::recovery_kind::purge, false).keep_files);
}

// The socket files of earlier runs go with a purge also when no PID record
// names their master: each whose master's ID names no live process, or a
// process that is no master; one of a live process with the master's name
// stays, as do names that hold no process ID.
TEST(Diagnosis, SocketFilesOfDeadMastersAreFilesOfTheRunWithoutTheirRecord) {
    InstanceDir dir;
    qozel_test::TempDir elsewhere;
    NamedProcess live_master("zel_master_app", elsewhere.str());
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(dead, &status, 0), dead);
    const std::string prefix = ".zel_socket/vornell-tav-local-socket.";
    const struct {
        std::string name;
        bool listed;
    } cases[] = {
        {prefix + std::to_string(dead) + ".0", true},                // its master is gone
        {prefix + std::to_string(dead) + ".1", true},
        {prefix + std::to_string(::getpid()) + ".0", true},          // the ID now names no master
        {prefix + std::to_string(live_master.pid()) + ".0", false},  // a live process with the master's name
        {prefix + "x.0", false},
        {prefix + "0" + std::to_string(dead) + ".0", false},
        {prefix + std::to_string(dead), false},
    };
    for (const auto& c : cases) write_file(dir.file(c.name), "");
    const auto d = diagnose(dir);
    for (const auto& c : cases) {
        bool listed = false;
        for (const auto& f : d.files) listed = listed || (f.path.native() == dir.file(c.name) && f.what == "socket file");
        EXPECT_EQ(c.listed, listed) << c.name;
    }
    ti::purge_files(d, false);
    for (const auto& c : cases) EXPECT_EQ(!c.listed, exists(dir.file(c.name))) << c.name;
}

}  // namespace

namespace {

// The master that answers on the recorded endpoint with the recorded ID is
// the instance's whatever a start record says: one that names another start
// of that ID is stale, is reported as such, and the kill plan signals the
// master and keeps the files while it lives.
TEST(Diagnosis, AnswerOutranksAStaleStartRecord) {
    InstanceDir dir;
    NamedProcess proc("zel_master_app", dir.str());
    dir.write_master_pid(proc.pid());
    ti::record_master_start(dir.upath(), proc.pid());
    std::istringstream in(qozel_test::read_file(dir.file(ti::start_record_name)));
    std::string boot, pid, ticks, rest;
    in >> boot >> pid >> ticks;
    std::getline(in, rest);
    write_file(dir.file(ti::start_record_name),
               boot + " " + pid + " " + std::to_string(std::stoull(ticks) + 7) + rest + "\n");
    ScriptServer server;
    server.then(Action::text("ack " + std::to_string(proc.pid()) + " up\n"));
    dir.write_endpoint(server.port());

    const auto d = diagnose(dir);
    EXPECT_EQ(d.state, ti::instance_state::running) << d.summary;
    EXPECT_NE(d.summary.find("its start record is stale"), std::string::npos) << d.summary;
    EXPECT_EQ(master(d).verdict, ti::process_verdict::instance) << master(d).reason;
    const auto plan = ti::plan_recovery(d, ti::recovery_kind::kill, false);
    ASSERT_FALSE(plan.processes.empty());
    EXPECT_EQ(plan.processes[0].process.pid, proc.pid());
    EXPECT_TRUE(plan.processes[0].signal);
}

// A running server with a worker that its PID file names and one that no
// PID file names: a lazy diagnosis whose scan is not taken yet looks at the
// answering master only (neither the PID folder nor the scan can change
// that verdict), one whose scan was taken already (as for the evidence of
// --explain) is the full diagnosis, and all three give the same verdict.
TEST(Diagnosis, LazyDiagnosisOfARunningServerLooksAtItsMasterOnly) {
    InstanceDir dir;
    write_file(dir.file("config/main_config"), "--pid-root " + dir.file("run") + "\n");
    NamedProcess proc("zel_master_app", dir.str());
    NamedProcess worker("zel_worker_app", dir.str());
    NamedProcess stray("zel_worker_app", dir.str());
    write_file(dir.file("run/worker_0.pid"), std::to_string(worker.pid()) + "\n");
    dir.write_master_pid(proc.pid());
    ti::record_master_start(dir.upath(), proc.pid());
    ScriptServer server;
    for (int i = 0; i < 3; ++i) server.then(Action::text("ack " + std::to_string(proc.pid()) + " up\n"));
    dir.write_endpoint(server.port());
    const auto pids = [](const ti::diagnosis& d) {
        std::set<long> out;
        for (const auto& p : d.processes)
            if (p.alive) out.insert(p.pid);
        return out;
    };
    const std::set<long> master_only{proc.pid()};
    const std::set<long> all{proc.pid(), worker.pid(), stray.pid()};
    enum class how { lazy, lazy_taken_before, full };
    struct row {
        const char* name;
        how kind;
        const std::set<long>& listed;
    };
    const row rows[] = {
        {"lazy, scan not taken", how::lazy, master_only},
        {"lazy, scan taken before", how::lazy_taken_before, all},
        {"full", how::full, all},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto deadline = std::chrono::steady_clock::now() + 2000ms;
        ti::lazy_scan scan;
        if (r.kind == how::lazy_taken_before) scan.processes();
        const auto d = r.kind == how::full ? ti::diagnose(dir.upath(), deadline, ti::scan_processes())
                                           : ti::diagnose(dir.upath(), deadline, scan);
        EXPECT_EQ(d.state, ti::instance_state::running) << d.summary;
        EXPECT_EQ(r.listed, pids(d));
        if (r.kind == how::lazy) {
            EXPECT_FALSE(scan.taken());
        }
    }
}

}  // namespace
