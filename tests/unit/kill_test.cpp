// Controller::kill and kill_if against real child processes that carry the
// server's process names, and decoys that must survive.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <gtest/gtest.h>

#include <tav/i18n/convert.hpp>
#include <tav/instance/Controller.hpp>
#include <tav/instance/audit.hpp>
#include <tav/instance/diagnosis.hpp>
#include <tav/instance/exceptions.hpp>

#include "support/fixtures.hpp"
#include "support/instance_fixture.hpp"
#include "support/named_process.hpp"

namespace {

using qozel_test::exists;
using qozel_test::InstanceDir;
using qozel_test::NamedProcess;
using qozel_test::write_file;
using tav::instance::Controller;
using namespace std::chrono_literals;

// An instance with the PID folder "pids" inside it (unless told otherwise),
// a progress stream and the Controller over them.
struct Instance {
    explicit Instance(bool with_pid_root = true) {
        if (with_pid_root) write_file(dir.file("config/main_config"), "--pid-root " + dir.file("pids") + "\n");
    }
    Controller& controller() {
        if (!controller_) controller_.reset(new Controller(io, dir.upath(), &progress));
        return *controller_;
    }
    std::string pid_file(const std::string& name) const { return dir.file("pids/" + name); }
    // The root as a working folder: the instance's processes run there.
    std::string root() const { return dir.file("."); }
    void write_pid_file(const std::string& name, const std::string& text) const {
        write_file(pid_file(name), text);
    }
    std::vector<std::string> sorted_lines() const {
        std::vector<std::string> out;
        std::istringstream in(tav::i18n::ustring_to_utf8(progress.str()));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        std::sort(out.begin(), out.end());
        return out;
    }

    boost::asio::io_service io;
    InstanceDir dir;
    std::basic_ostringstream<char16_t> progress;

private:
    std::unique_ptr<Controller> controller_;
};

std::string killing(const std::string& name, pid_t pid) {
    return "Killing: \"" + name + "\", pid: " + std::to_string(pid);
}

TEST(Kill, TerminatesNamedProcessesAndLeavesOthers) {
    Instance instance;
    NamedProcess master("zel_master_app", instance.root());
    NamedProcess worker("zel_worker_app", instance.root());
    NamedProcess logger("zel_rotatelogs", instance.root());
    // Elsewhere, so that only the files could name them.
    NamedProcess decoy("zel_decoy");         // another name in a worker file
    NamedProcess spare("zel_worker_app");    // only in files that must be skipped
    NamedProcess misfiled("zel_rotatelogs");  // the logger's name in a worker file

    instance.dir.write_master_pid(master.pid());
    instance.dir.write_endpoint(4000);
    instance.write_pid_file("worker_3.pid", std::to_string(worker.pid()) + "\n");
    instance.write_pid_file("logger.pid", "  " + std::to_string(logger.pid()) + "\n");
    instance.write_pid_file("worker_7.pid", std::to_string(decoy.pid()) + "\n");
    instance.write_pid_file("worker_9.pid", std::to_string(misfiled.pid()) + "\n");
    instance.write_pid_file("old_worker_1", std::to_string(spare.pid()) + "\n");
    instance.write_pid_file("spare.pid", std::to_string(spare.pid()) + "\n");
    // Contents that name no process; none of them may lead to a signal.
    const std::vector<std::string> bad = {
        "",
        "0\n",
        "-1\n",
        "  -" + std::to_string(spare.pid()) + "\n",
        "text\n",
        "2147483648\n",
        "4294967295\n",
        std::to_string(4294967296LL + spare.pid()) + "\n",  // the spare's PID modulo 2^32
        "99999999999999999999999\n",                      // beyond long
    };
    for (std::size_t i = 0; i < bad.size(); ++i) instance.write_pid_file("worker_bad" + std::to_string(i), bad[i]);

    const pid_t worker_pid = worker.pid(), logger_pid = logger.pid();  // wait_dead forgets them
    instance.controller().kill();

    EXPECT_TRUE(master.wait_dead(5000ms));
    EXPECT_TRUE(worker.wait_dead(5000ms));
    EXPECT_TRUE(logger.wait_dead(5000ms));
    EXPECT_TRUE(decoy.alive());
    EXPECT_TRUE(spare.alive());
    EXPECT_TRUE(misfiled.alive());

    // No line for the master; one per terminated worker or logger; then purge's.
    std::vector<std::string> expected = {killing("zel_worker_app", worker_pid),
                                         killing("zel_rotatelogs", logger_pid),
                                         " Scanning socket directory " + instance.dir.file(".zel_socket")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, instance.sorted_lines());

    EXPECT_FALSE(exists(instance.dir.file(qozel_test::master_pid_record)));
    EXPECT_FALSE(exists(instance.dir.file(qozel_test::control_endpoint_record)));
    EXPECT_TRUE(exists(instance.pid_file("worker_3.pid")));
    EXPECT_TRUE(exists(instance.pid_file("logger.pid")));
}

TEST(Kill, MasterWithAnotherNameSurvivesAndTheRestIsStillDone) {
    Instance instance;
    NamedProcess not_master("zel_worker_app");
    NamedProcess worker("zel_worker_app", instance.root());
    instance.dir.write_master_pid(not_master.pid());
    instance.write_pid_file("worker_1.pid", std::to_string(worker.pid()));
    const pid_t worker_pid = worker.pid();
    instance.controller().kill();
    EXPECT_TRUE(worker.wait_dead(5000ms));
    EXPECT_TRUE(not_master.alive());
    EXPECT_EQ((std::vector<std::string>{" Scanning socket directory " + instance.dir.file(".zel_socket"),
                                        killing("zel_worker_app", worker_pid)}),
              instance.sorted_lines());
    EXPECT_FALSE(exists(instance.dir.file(qozel_test::master_pid_record)));
}

TEST(Kill, KillIfChecksTheName) {
    Instance instance;
    NamedProcess worker("zel_worker_app", instance.root());
    instance.write_pid_file("worker_3.pid", std::to_string(worker.pid()) + "\n");
    const std::u16string path = tav::i18n::utf8_to_ustring(instance.pid_file("worker_3.pid"));
    const Controller& c = instance.controller();
    c.kill_if(path, u"zel_rotatelogs");
    c.kill_if(tav::i18n::utf8_to_ustring(instance.pid_file("missing.pid")), u"zel_worker_app");
    EXPECT_TRUE(worker.alive());
    EXPECT_TRUE(instance.sorted_lines().empty());
    const pid_t worker_pid = worker.pid();
    c.kill_if(path, u"zel_worker_app");
    EXPECT_TRUE(worker.wait_dead(5000ms));
    EXPECT_EQ((std::vector<std::string>{killing("zel_worker_app", worker_pid)}), instance.sorted_lines());
}

TEST(Kill, WithoutRecordsTheInstanceIsStopped) {
    NamedProcess worker("zel_worker_app");
    Instance instance;
    instance.write_pid_file("worker_1.pid", std::to_string(worker.pid()));
    write_file(instance.dir.file(".zel_socket/vornell-tav-local-socket.1.0"), "");
    EXPECT_THROW_MSG(instance.controller().kill(), tav::instance::instance_is_stopped_error,
                     "This instance is stopped.");
    EXPECT_TRUE(worker.alive());
    EXPECT_TRUE(exists(instance.dir.file(".zel_socket/vornell-tav-local-socket.1.0")));
    EXPECT_TRUE(instance.sorted_lines().empty());
}

// Without a master record the processes of the instance are still found
// (by their PID files, or by the root they run in) and ended before the
// records go: a master whose record was emptied must not be orphaned.
TEST(Kill, EndpointRecordOnlyEndsWhatRunsThenPurges) {
    Instance instance;
    NamedProcess worker("zel_worker_app", instance.root());
    NamedProcess master("zel_master_app", instance.root());  // its record is gone
    instance.dir.write_endpoint(4000);
    instance.write_pid_file("worker_1.pid", std::to_string(worker.pid()));
    const pid_t worker_pid = worker.pid(), master_pid = master.pid();
    instance.controller().kill();
    EXPECT_TRUE(worker.wait_dead(5000ms));
    EXPECT_TRUE(master.wait_dead(5000ms));
    std::vector<std::string> expected = {killing("zel_worker_app", worker_pid), killing("zel_master_app", master_pid)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, instance.sorted_lines());
    EXPECT_FALSE(exists(instance.dir.file(qozel_test::control_endpoint_record)));
}

TEST(Kill, WithoutPidFolderTheMasterIsKilledAndPurged) {
    for (const bool configured : {false, true}) {
        SCOPED_TRACE(configured ? "PID folder configured but missing" : "no PID folder configured");
        Instance instance(configured);
        NamedProcess master("zel_master_app", instance.root());
        instance.dir.write_master_pid(master.pid());
        instance.dir.write_endpoint(4000);
        instance.controller().kill();
        EXPECT_TRUE(master.wait_dead(5000ms));
        EXPECT_FALSE(exists(instance.dir.file(qozel_test::master_pid_record)));
        EXPECT_FALSE(exists(instance.dir.file(qozel_test::control_endpoint_record)));
    }
}

// The caller's scan is the one the kill goes by: a master in the root that no
// record names is found only through it.
TEST(Kill, TheCallersScanFindsWhatNoRecordNames) {
    for (const bool with_scan : {false, true}) {
        SCOPED_TRACE(with_scan ? "a scan of the process table" : "an empty scan");
        Instance instance;
        NamedProcess master("zel_master_app", instance.root());  // its record is gone
        instance.dir.write_endpoint(4000);
        const std::vector<tav::util::process::facts> scan =
            with_scan ? tav::instance::scan_processes() : std::vector<tav::util::process::facts>();
        instance.controller().kill(scan);
        EXPECT_EQ(with_scan, !master.alive());
        if (with_scan) {
            EXPECT_FALSE(exists(instance.dir.file(qozel_test::control_endpoint_record)));
        }
    }
}

// The whole run goes, its start record included, and only once its
// processes have ended; the PID folder of the layout is read whether the
// settings name it or not; and each signal and deletion is in the audit
// record, each signal before any deletion.
TEST(Kill, EndsTheRunThenDeletesItsFilesAndStartRecordWithAnAuditLineForEach) {
    for (const bool configured : {false, true}) {
        SCOPED_TRACE(configured ? "PID folder configured" : "no PID folder configured: the layout's");
        Instance instance(configured);
        const std::string pid_folder = configured ? "pids" : "run";
        NamedProcess master("zel_master_app", instance.root());
        NamedProcess worker("zel_worker_app", instance.root());
        instance.dir.write_master_pid(master.pid());
        instance.dir.write_endpoint(4000);
        write_file(instance.dir.file(pid_folder + "/worker_0.pid"), std::to_string(worker.pid()) + "\n");
        const std::string socket_file =
            instance.dir.file(".zel_socket/vornell-tav-local-socket." + std::to_string(master.pid()) + ".0");
        write_file(socket_file, "");
        tav::instance::record_master_start(instance.dir.upath(), master.pid());
        ASSERT_TRUE(exists(instance.dir.file(".zel_master_start")));
        const pid_t master_pid = master.pid(), worker_pid = worker.pid();

        instance.controller().kill();

        // Ended before kill returned (a zombie is no live process).
        EXPECT_FALSE(master.alive());
        EXPECT_FALSE(worker.alive());
        for (const std::string& gone : {std::string(".zel_master_start"), std::string(qozel_test::master_pid_record),
                                        std::string(qozel_test::control_endpoint_record)})
            EXPECT_FALSE(exists(instance.dir.file(gone))) << gone;
        EXPECT_FALSE(exists(socket_file));
        EXPECT_TRUE(exists(instance.dir.file(pid_folder + "/worker_0.pid")));
        std::vector<std::string> lines = {killing("zel_worker_app", worker_pid),
                                          "  Removing old socket file: vornell-tav-local-socket." +
                                              std::to_string(master_pid) + ".0",
                                          " Scanning socket directory " + instance.dir.file(".zel_socket")};
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, instance.sorted_lines());

        const auto events = tav::instance::read_audit(instance.dir.upath(), 100, false);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ("begun", events.front().phase);
        EXPECT_EQ("kill", events.front().action);
        EXPECT_EQ("end", events.back().phase);
        EXPECT_EQ("done", events.back().outcome);
        std::vector<std::string> steps;
        for (const auto& e : events)
            if (e.phase == "step") steps.push_back(e.note);
        const auto at = [&](const std::string& note) {
            const auto it = std::find(steps.begin(), steps.end(), note);
            EXPECT_NE(steps.end(), it) << note;
            return it - steps.begin();
        };
        const auto master_signal = at("SIGKILL sent to the master (pid " + std::to_string(master_pid) + ")");
        const auto worker_signal = at("SIGKILL sent to the worker (pid " + std::to_string(worker_pid) + ")");
        const auto first_deletion = at("deleted 1 socket file");
        at("deleted " + instance.dir.file(qozel_test::master_pid_record) + " (master PID record)");
        at("deleted " + instance.dir.file(".zel_master_start") + " (start record)");
        EXPECT_LT(master_signal, first_deletion);
        EXPECT_LT(worker_signal, first_deletion);
    }
}

}  // namespace

namespace {

// Sets a file's modification time `ago` before now.
void backdate(const std::string& path, std::chrono::seconds ago) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= static_cast<time_t>(ago.count());
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace

// A process that started after the record naming it was written has only
// reused the ID: it bears the expected name, yet it is never signalled, and
// the progress line says why.
TEST(Kill, LeavesProcessesYoungerThanTheirRecords) {
    Instance instance;
    NamedProcess master("zel_master_app", instance.root());
    NamedProcess worker("zel_worker_app", instance.root());
    instance.dir.write_master_pid(master.pid());
    instance.dir.write_endpoint(4000);
    instance.write_pid_file("worker_0.pid", std::to_string(worker.pid()) + "\n");
    backdate(instance.dir.file(".zel_master_pid"), 2h);
    backdate(instance.pid_file("worker_0.pid"), 2h);

    instance.controller().kill();

    EXPECT_TRUE(master.alive());
    EXPECT_TRUE(worker.alive());
    EXPECT_EQ(instance.sorted_lines(),
              (std::vector<std::string>{
                  "Keeping the records: a process that is or may be the instance's was not killed.",
                  "Not killing: \"zel_master_app\", pid: " + std::to_string(master.pid()) +
                      ": in doubt: it started 2 h after its PID file was written",
                  "Not killing: \"zel_worker_app\", pid: " + std::to_string(worker.pid()) +
                      ": in doubt: it started 2 h after its PID file was written"}));
    EXPECT_TRUE(exists(instance.dir.file(qozel_test::master_pid_record)));
}
