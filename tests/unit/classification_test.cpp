// The classification as a table: hand-made evidence in, the state, the
// remedy and the words that carry the evidence out, with nothing read from
// the system.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "classification.hpp"

namespace {

namespace ti = tav::instance;
namespace td = tav::instance::detail;
using ti::instance_state;
using ti::process_verdict;
using ti::remedy_action;

ti::process_evidence process(const char* role, long pid, process_verdict verdict) {
    ti::process_evidence p;
    p.role = role;
    p.pid = pid;
    p.alive = true;
    p.verdict = verdict;
    p.belongs = verdict == process_verdict::instance;
    p.reason = verdict == process_verdict::instance ? "the instance's"
               : verdict == process_verdict::other  ? "not the instance's: its name is sh, not zel_master_app"
                                                    : "in doubt: it runs in /elsewhere, which is no instance";
    return p;
}

// Records of a run whose master is process 10.
void recorded(ti::diagnosis& d) {
    d.master_pid = 10;
    d.control_endpoint = std::string("127.0.0.1:4000");
}

// The recorded master of the instance answered the ping as it should.
void answered(ti::diagnosis& d) {
    recorded(d);
    d.processes.push_back(process("master", 10, process_verdict::instance));
    d.pinged = d.connected = d.answered = true;
    d.answer_pid = 10;
    d.answer_text = "up";
}

TEST(Classification, FactsToState) {
    struct Case {
        const char* name;
        std::function<void(ti::diagnosis&, td::classification_facts&)> evidence;
        instance_state state;
        remedy_action action;
        const char* summary;  // a part of the summary that carries the evidence
        bool asks;            // whether the control endpoint is asked
    };
    const Case cases[] = {
        {"nothing at all", [](ti::diagnosis&, td::classification_facts&) {}, instance_state::stopped,
         remedy_action::none, "The server is not running.", false},
        {"another operation holds the lock, over records and processes",
         [](ti::diagnosis& d, td::classification_facts&) {
             answered(d);
             d.lock_holder = 77;
             d.pending_operation = std::string("STOP");
         },
         instance_state::busy, remedy_action::wait, "pending: STOP", false},
        {"a worker left without records",
         [](ti::diagnosis& d, td::classification_facts&) {
             d.processes.push_back(process("worker", 11, process_verdict::instance));
         },
         instance_state::crashed, remedy_action::kill, "1 process of its previous run is still alive", false},
        {"a master of the instance without records",
         [](ti::diagnosis& d, td::classification_facts&) {
             d.processes.push_back(process("master", 10, process_verdict::instance));
             d.processes.push_back(process("worker", 11, process_verdict::doubtful));
         },
         instance_state::crashed, remedy_action::kill, "(pid 10) runs without its records, with 2 processes", false},
        {"a process of another program without records",
         [](ti::diagnosis& d, td::classification_facts&) {
             d.processes.push_back(process("master", 10, process_verdict::other));
         },
         instance_state::stopped, remedy_action::none, "The server is not running.", false},
        {"records of another machine",
         [](ti::diagnosis& d, td::classification_facts& f) {
             recorded(d);
             d.host_matches = false;
             f.foreign = true;
         },
         instance_state::foreign_host, remedy_action::purge, "different host machine", false},
        {"no time to ask a master of the instance",
         [](ti::diagnosis& d, td::classification_facts&) {
             recorded(d);
             d.processes.push_back(process("master", 10, process_verdict::instance));
             d.pinged = d.out_of_time = true;
         },
         instance_state::unknown, remedy_action::more_time, "no time to ask", true},
        {"no time to ask a master in doubt",
         [](ti::diagnosis& d, td::classification_facts&) {
             recorded(d);
             d.processes.push_back(process("master", 10, process_verdict::doubtful));
             d.pinged = d.out_of_time = true;
         },
         instance_state::unknown, remedy_action::more_time, "no time to ask", true},
        {"no time to ask, and nothing of the instance lives",
         [](ti::diagnosis& d, td::classification_facts&) {
             recorded(d);
             d.pinged = d.out_of_time = true;
         },
         instance_state::crashed, remedy_action::purge, "files from its previous run are left behind", true},
        {"the recorded master answers",
         [](ti::diagnosis& d, td::classification_facts& f) {
             answered(d);
             f.answering = 10;
         },
         instance_state::running, remedy_action::none, "The server is running (pid 10): up", true},
        {"the recorded master answers from its own PID namespace",
         [](ti::diagnosis& d, td::classification_facts& f) {
             answered(d);
             d.processes[0].pid = 4321;
             f.answering = 4321;
         },
         instance_state::running, remedy_action::none, "(pid 4321; pid 10 in its own PID namespace)", true},
        {"the recorded master answers against a stale start record",
         [](ti::diagnosis& d, td::classification_facts& f) {
             answered(d);
             d.processes[0].reason = "the instance's: it answers the ping; its start record is stale";
             f.answering = 10;
             f.start_record_pid = 10;
         },
         instance_state::running, remedy_action::none, "(its start record is stale", true},
        {"the HTTP address serves another instance",
         [](ti::diagnosis& d, td::classification_facts& f) {
             answered(d);
             f.answering = 10;
             d.http_address = std::string("127.0.0.1:8080");
             d.http_serves = std::string("/srv/other");
             d.http_other = true;
         },
         instance_state::impostor, remedy_action::other_address, "on 127.0.0.1:8080 serves another instance: /srv/other",
         true},
        {"the recorded master answers with another ID",
         [](ti::diagnosis& d, td::classification_facts&) {
             answered(d);
             d.answer_pid = 12;
             d.ping_error = "it answered with the process ID 12";
         },
         instance_state::wedged, remedy_action::kill, "does not answer properly: it answered with the process ID 12",
         true},
        {"the recorded master is silent",
         [](ti::diagnosis& d, td::classification_facts&) {
             recorded(d);
             d.processes.push_back(process("master", 10, process_verdict::instance));
             d.pinged = d.connected = true;
         },
         instance_state::wedged, remedy_action::kill, "does not answer properly: it does not answer.", true},
        {"the recorded master is stopped by a signal",
         [](ti::diagnosis& d, td::classification_facts&) {
             recorded(d);
             d.processes.push_back(process("master", 10, process_verdict::instance));
             d.processes[0].state = 'T';
             d.pinged = d.connected = true;
         },
         instance_state::wedged, remedy_action::resume, "(pid 10) is stopped (signal) and cannot answer.", true},
        {"a stopped master that the record does not name",
         [](ti::diagnosis& d, td::classification_facts&) {
             recorded(d);
             d.processes.push_back(process("master", 20, process_verdict::instance));
             d.processes[0].state = 'T';
         },
         instance_state::wedged, remedy_action::kill, "(pid 20) runs, but its master PID record names another process",
         true},
        {"a master of the instance with a damaged master PID record",
         [](ti::diagnosis& d, td::classification_facts&) {
             d.control_endpoint = std::string("127.0.0.1:4000");
             d.master_pid_error = "it holds \"x\"";
             d.processes.push_back(process("master", 20, process_verdict::instance));
         },
         instance_state::wedged, remedy_action::kill, "its master PID record cannot be used: it holds \"x\".", true},
        {"a master of the instance without its control endpoint record",
         [](ti::diagnosis& d, td::classification_facts&) {
             d.master_pid = 10;
             d.processes.push_back(process("master", 10, process_verdict::instance));
         },
         instance_state::wedged, remedy_action::kill, "its control endpoint record is missing.", true},
        {"a master in doubt that this user may signal",
         [](ti::diagnosis& d, td::classification_facts&) {
             recorded(d);
             d.processes.push_back(process("master", 10, process_verdict::doubtful));
         },
         instance_state::wedged, remedy_action::kill_forced,
         "may be the instance's master (pid 10) runs, in doubt: it runs in /elsewhere", true},
        {"a master in doubt of another user",
         [](ti::diagnosis& d, td::classification_facts&) {
             recorded(d);
             d.processes.push_back(process("master", 10, process_verdict::doubtful));
             d.processes[0].signal_permitted = false;
             d.processes[0].user_name = std::string("alice");
         },
         instance_state::wedged, remedy_action::act_as_owner, "may be the instance's master (pid 10)", true},
        {"another program answers on the endpoint",
         [](ti::diagnosis& d, td::classification_facts&) {
             recorded(d);
             d.processes.push_back(process("master", 10, process_verdict::other));
             d.pinged = d.connected = d.answered = true;
             d.answer_pid = 1;
         },
         instance_state::impostor, remedy_action::identify,
         "control endpoint 127.0.0.1:4000 (not the instance's: its name is sh", true},
        {"records left and a worker alive",
         [](ti::diagnosis& d, td::classification_facts&) {
             recorded(d);
             d.processes.push_back(process("worker", 11, process_verdict::doubtful));
             d.pinged = true;
         },
         instance_state::crashed, remedy_action::kill, "files and 1 process from its previous run are left behind",
         true},
        {"a damaged control endpoint record left",
         [](ti::diagnosis& d, td::classification_facts&) {
             d.control_endpoint_error = "it is empty";
         },
         instance_state::crashed, remedy_action::purge, "left behind; it is empty.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ti::diagnosis d;
        td::classification_facts facts;
        c.evidence(d, facts);
        EXPECT_EQ(td::asks_control_endpoint(d, facts), c.asks);
        const td::classification got = td::classify(d, facts);
        EXPECT_EQ(ti::state_name(got.state), std::string(ti::state_name(c.state))) << got.summary;
        EXPECT_EQ(ti::remedy_name(got.action), std::string(ti::remedy_name(c.action))) << got.remedy;
        EXPECT_NE(got.summary.find(c.summary), std::string::npos) << got.summary;
        EXPECT_EQ(got.remedy.empty(), c.action == remedy_action::none) << got.remedy;
    }
}

// A master of another user in doubt is told by that user's name; the
// remedy of a stopped master names the signal that lets it continue.
TEST(Classification, RemediesNameWhatToActOn) {
    ti::diagnosis d;
    recorded(d);
    d.processes.push_back(process("master", 10, process_verdict::doubtful));
    d.processes[0].signal_permitted = false;
    d.processes[0].user_name = std::string("alice");
    EXPECT_EQ(td::classify(d, {}).remedy, "Act as the user it runs as (alice), or as root.");

    d.processes[0] = process("master", 10, process_verdict::instance);
    d.processes[0].state = 'T';
    EXPECT_EQ(td::classify(d, {}).remedy,
              "Let it continue (SIGCONT to pid 10); if it then does not answer, terminate the server by force.");
}

}  // namespace
