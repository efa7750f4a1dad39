// The identity judge on plain facts: one table of processes as the system
// could describe them (namespaces, hidden entries, ended leaders, processes
// on their way out, stale start records, the unit's cgroup) and the verdict
// each must get; and the unit cgroup name the judge compares with.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_identity.hpp"

namespace {

namespace ti = tav::instance;
namespace td = tav::instance::detail;
using ti::process_verdict;

constexpr unsigned long long root_dev = 42, root_ino = 1000;
constexpr unsigned long long other_dev = 42, other_ino = 2000;
constexpr long pid = 4321;
constexpr unsigned long long ticks = 777;
const char* const unit = "/system.slice/system-qozel.slice/qozel@srv-a.service";

td::judge_context context() {
    td::judge_context c;
    c.root_known = true;
    c.root_device = root_dev;
    c.root_inode = root_ino;
    c.boot = "boot-1";
    c.unit_cgroup = unit;
    return c;
}

td::start_record start(unsigned long long at, const std::string& boot = "boot-1") {
    td::start_record r;
    r.boot = boot;
    r.pid = pid;
    r.ticks = at;
    return r;
}

// A live master of the expected name that runs nowhere in particular.
td::judge_input master() {
    td::judge_input in;
    in.role = "master";
    in.expected_name = "zel_master_app";
    in.found_by = "record";
    in.process.pid = pid;
    in.process.alive = true;
    in.process.name = "zel_master_app";
    in.process.state = 'S';
    in.process.start_ticks = ticks;
    in.process.namespace_pids = {pid};
    return in;
}

void runs_in(td::judge_input& in, unsigned long long ino, td::folder_finding found = {}) {
    in.process.working_folder = ino == root_ino ? "/srv/a" : "/srv/c";
    in.process.folders.push_back({root_dev, ino, *in.process.working_folder, true});
    in.findings.push_back(found);
}

void argument(td::judge_input& in, unsigned long long ino, td::folder_finding found = {}) {
    in.process.folders.push_back({root_dev, ino, ino == root_ino ? "/srv/a" : "/srv/c", false});
    in.findings.push_back(found);
}

const td::folder_finding other_instance_naming_it{true, true, true};
const td::folder_finding other_instance{true, true, false};
const td::folder_finding not_reached{false, false, false};

struct judge_case {
    const char* what;
    std::function<void(td::judge_input&, td::judge_context&)> make;
    process_verdict verdict;
    const char* reason_part;  // a part of the reason that says why
    bool alive = true;
};

TEST(IdentityJudge, FactsToVerdicts) {
    const std::vector<judge_case> cases = {
        {"runs in the root", [](auto& in, auto&) { runs_in(in, root_ino); }, process_verdict::instance,
         "the instance's"},
        {"no such process", [](auto& in, auto&) { in.process.alive = false; }, process_verdict::other,
         "no process has this ID", false},
        {"another name", [](auto& in, auto&) { runs_in(in, root_ino), in.process.name = "bash"; },
         process_verdict::other, "its name is bash"},
        {"this tool", [](auto& in, auto&) { runs_in(in, root_ino), in.is_self = true; }, process_verdict::other,
         "it is this tool"},
        // hidepid: the kernel has it, /proc shows nothing.
        {"hidden from this user",
         [](auto& in, auto&) {
             in.process = td::process_facts();
             in.process.pid = pid;
             in.process.alive = true;
             in.process.hidden = true;
         },
         process_verdict::doubtful, "hidden"},
        {"a zombie leader whose thread runs in the root",
         [](auto& in, auto&) {
             runs_in(in, root_ino);
             in.process.state = 'Z';
             in.process.zombie_leader = true;
             in.process.threads = 2;
         },
         process_verdict::instance, "the instance's"},
        {"on its way out",
         [](auto& in, auto&) {
             in.process.exiting = true;
             in.process.command_line = std::vector<std::string>();
         },
         process_verdict::doubtful, "on its way out"},
        {"on its way out in the unit's cgroup",
         [](auto& in, auto&) {
             in.process.exiting = true;
             in.process.cgroup = unit;
         },
         process_verdict::instance, "instance's unit"},
        // Another mount namespace: what its argument names there, by identity.
        {"another mount namespace, its argument another instance whose records name it",
         [](auto& in, auto&) {
             in.process.other_mount_namespace = true;
             argument(in, other_ino, other_instance_naming_it);
         },
         process_verdict::other, "whose records name it"},
        {"another mount namespace, its argument another instance",
         [](auto& in, auto&) {
             in.process.other_mount_namespace = true;
             argument(in, other_ino, other_instance);
         },
         process_verdict::doubtful, "names the instance at /srv/c"},
        {"found by the scan only, another mount namespace, its argument another instance",
         [](auto& in, auto&) {
             in.found_by = "scan";
             in.process.other_mount_namespace = true;
             argument(in, other_ino, other_instance);
         },
         process_verdict::other, "no record names it, and its command line names the instance at /srv/c"},
        {"found by the scan only, it runs in another instance",
         [](auto& in, auto&) {
             in.found_by = "scan";
             runs_in(in, other_ino, other_instance);
         },
         process_verdict::other, "its working folder names the instance at /srv/c"},
        {"another mount namespace, its folder not reached",
         [](auto& in, auto&) {
             in.process.other_mount_namespace = true;
             runs_in(in, other_ino, not_reached);
         },
         process_verdict::doubtful, "cannot be resolved"},
        {"a folder no longer found by its name",
         [](auto& in, auto&) { runs_in(in, other_ino, not_reached); }, process_verdict::doubtful,
         "no longer found by its name"},
        {"another mount namespace, in the root with arguments unresolved",
         [](auto& in, auto&) {
             in.process.other_mount_namespace = true;
             in.process.unresolved_arguments = true;
             runs_in(in, root_ino);
         },
         process_verdict::doubtful, "cannot be resolved"},
        {"another mount namespace, its argument the root",
         [](auto& in, auto&) {
             in.process.other_mount_namespace = true;
             argument(in, root_ino);
         },
         process_verdict::instance, "the instance's"},
        // Another PID namespace: judged by its host ID, which answered.
        {"another PID namespace, answering with its own ID",
         [](auto& in, auto& c) {
             in.process.namespace_pids = {pid, 1};
             runs_in(in, root_ino);
             c.answered_ping = pid;
         },
         process_verdict::instance, "its ID in its own PID namespace"},
        // The start record.
        {"the start record names it",
         [](auto&, auto& c) { c.start = start(ticks); }, process_verdict::instance, "start record names it"},
        {"a stale start record, running in the root",
         [](auto& in, auto& c) {
             runs_in(in, root_ino);
             c.start = start(ticks + 5);
         },
         process_verdict::doubtful, "in doubt: it runs for this root, but it started at another time"},
        {"a start record of another boot, running in the root",
         [](auto& in, auto& c) {
             runs_in(in, root_ino);
             c.start = start(ticks, "boot-0");
         },
         process_verdict::doubtful, "in doubt: it runs for this root, but its start record is of another boot"},
        {"a stale start record, running elsewhere",
         [](auto& in, auto& c) {
             runs_in(in, other_ino, other_instance);
             c.start = start(ticks + 5);
         },
         process_verdict::other, "not the instance's: it started at another time than its start record says"},
        {"a stale start record, and it answers",
         [](auto& in, auto& c) {
             runs_in(in, root_ino);
             c.start = start(ticks + 5);
             c.answered_ping = pid;
         },
         process_verdict::instance, "answers the ping"},
        {"a start record of another boot",
         [](auto&, auto& c) { c.start = start(ticks, "boot-0"); }, process_verdict::other, "another boot"},
        {"a start record naming a master of another instance whose records name it",
         [](auto& in, auto& c) {
             runs_in(in, other_ino, other_instance_naming_it);
             c.start = start(ticks);
         },
         process_verdict::other, "belongs to the instance at /srv/c"},
        {"an answer from a master of another instance whose records name it",
         [](auto& in, auto& c) {
             argument(in, other_ino, other_instance_naming_it);
             c.answered_ping = pid;
         },
         process_verdict::other, "belongs to the instance at /srv/c"},
        // The unit's cgroup.
        {"in the unit's cgroup, named by nothing",
         [](auto& in, auto&) { in.process.cgroup = unit; }, process_verdict::instance,
         "it runs in the instance's unit (cgroup /system.slice/system-qozel.slice/qozel@srv-a.service)"},
        {"below the unit's cgroup",
         [](auto& in, auto&) { in.process.cgroup = std::string(unit) + "/workers"; }, process_verdict::instance,
         "instance's unit"},
        {"outside the unit's cgroup, named by nothing",
         [](auto& in, auto&) { in.process.cgroup = "/system.slice/cron.service"; }, process_verdict::doubtful,
         "working folder and command line cannot be read"},
        {"a cgroup that only begins like the unit's",
         [](auto& in, auto&) { in.process.cgroup = std::string(unit) + "2"; }, process_verdict::doubtful,
         "cannot be read"},
        {"outside the unit's cgroup, running in the root",
         [](auto& in, auto&) {
             in.process.cgroup = "/user.slice/user-1000.slice/session-1.scope";
             runs_in(in, root_ino);
         },
         process_verdict::instance, "the instance's"},
        // The clocks.
        {"started after its record was written",
         [](auto& in, auto&) {
             runs_in(in, root_ino);
             const auto now = std::chrono::system_clock::now();
             in.process.started = now;
             in.record_written = now - std::chrono::hours(1);
         },
         process_verdict::doubtful, "after its PID file was written"},
        {"a worker started after its record by the instance's master",
         [](auto& in, auto& c) {
             runs_in(in, root_ino);
             in.role = "worker";
             in.process.name = in.expected_name = "zel_worker_app";
             in.process.parent = 99;
             c.instance_master = 99;
             const auto now = std::chrono::system_clock::now();
             in.process.started = now;
             in.record_written = now - std::chrono::hours(1);
         },
         process_verdict::instance, "its master started it"},
    };
    for (const auto& k : cases) {
        td::judge_input in = master();
        td::judge_context c = context();
        k.make(in, c);
        const ti::process_evidence e = td::judge(in, c);
        EXPECT_EQ(e.verdict, k.verdict) << k.what << ": " << e.reason;
        EXPECT_NE(e.reason.find(k.reason_part), std::string::npos) << k.what << ": " << e.reason;
        EXPECT_EQ(e.alive, k.alive) << k.what;
        EXPECT_EQ(e.belongs, k.verdict == process_verdict::instance) << k.what;
    }
}

// A hidden process is never planned for a signal: nothing of it can be
// checked before one.
TEST(IdentityJudge, HiddenProcessMayNotBeSignalled) {
    td::judge_input in = master();
    in.process.hidden = true;
    const auto e = td::judge(in, context());
    EXPECT_FALSE(e.signal_permitted);
    EXPECT_FALSE(ti::may_signal(e, true));
}

TEST(IdentityJudge, UnitCgroupEscapesThePathAsTheServiceManagerDoes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/srv/qozel/a", "srv-qozel-a"}, {"/", "-"},           {"/srv/my inst", "srv-my\\x20inst"},
        {"/srv/.hidden", "srv-.hidden"}, {"/.x", "\\x2ex"},    {"/a//b/", "a-b"},
        {"/a-b", "a\\x2db"},             {"/\xc3\xa4", "\\xc3\\xa4"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(td::unit_cgroup_of(k.first), "/system.slice/system-qozel.slice/qozel@" + k.second + ".service")
            << k.first;
    }
}

TEST(IdentityJudge, StartRecordTextRoundTripsAndRefusesOtherText) {
    td::start_record r;
    r.boot = "b0";
    r.pid = 12;
    r.ticks = 345;
    r.root_device = 2049;
    r.root_inode = 77;
    r.record_size = 6;
    r.record_seconds = 1700000000;
    r.record_nanoseconds = 123456789;
    const std::string text = td::start_record_text(r);
    const auto back = td::parse_start_record(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pid, 12);
    EXPECT_EQ(back->ticks, 345u);
    EXPECT_EQ(back->root_device, 2049u);
    EXPECT_EQ(back->root_inode, 77u);
    EXPECT_EQ(back->record_size, 6u);
    EXPECT_EQ(back->record_seconds, 1700000000);
    EXPECT_EQ(back->record_nanoseconds, 123456789);
    for (const char* bad : {"", "b0 12 345 2049:77\n", "b0 12 345 root=2049:77 record=6:17.5 more\n",
                            "b0 0 345 root=2049:77 record=6:17.5\n", "b0 12 345 root=2049 record=6:17.5\n",
                            "b0 12 345 root=2049:77 record=6:17\n"}) {
        EXPECT_FALSE(td::parse_start_record(bad)) << bad;
    }
}

}  // namespace
