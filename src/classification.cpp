// The classification of an instance from the evidence of its diagnosis:
// pure functions over plain values, one for each state.
#include "classification.hpp"

#include <algorithm>

#include <tav/instance/exceptions.hpp>
#include <tav/instance/instance_mutex.hpp>

namespace tav {
namespace instance {
namespace detail {

namespace {

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string pid_text(const diagnosis& d) {
    return d.master_pid ? " (pid " + std::to_string(*d.master_pid) + ")" : std::string();
}

classification make(instance_state state, std::string summary, remedy_action action = remedy_action::none,
                    std::string remedy = std::string()) {
    classification c;
    c.state = state;
    c.summary = std::move(summary);
    c.action = action;
    c.remedy = std::move(remedy);
    return c;
}

}  // namespace

std::vector<const process_evidence*> live_masters(const diagnosis& d, process_verdict verdict) {
    std::vector<const process_evidence*> out;
    for (const auto& p : d.processes)
        if (p.role == "master" && p.alive && p.verdict == verdict) out.push_back(&p);
    return out;
}

std::vector<const process_evidence*> live_of_instance(const diagnosis& d) {
    std::vector<const process_evidence*> out;
    for (const auto& p : d.processes)
        if (p.alive && p.verdict != process_verdict::other) out.push_back(&p);
    return out;
}

bool has_records(const diagnosis& d) {
    return d.control_endpoint || d.master_pid || !d.control_endpoint_error.empty() || !d.master_pid_error.empty();
}

bool asks_control_endpoint(const diagnosis& d, const classification_facts& facts) {
    return !d.lock_holder && has_records(d) && !facts.foreign;
}

bool asks_http(instance_state state) {
    return state == instance_state::running || state == instance_state::stopped ||
           state == instance_state::crashed || state == instance_state::impostor;
}

classification classify(const diagnosis& d, const classification_facts& facts) {
    if (d.lock_holder) return classify_busy(d);
    if (!has_records(d)) return classify_without_records(d);
    // Records from another machine name processes of that machine, unless a
    // process here shows that the server runs on this one.
    if (facts.foreign) return classify_foreign_host();

    const auto own = live_masters(d, process_verdict::instance);
    const auto doubtful = live_masters(d, process_verdict::doubtful);
    // The recorded master: by its ID, or the master that answered with the
    // recorded ID, its ID in its own PID namespace.
    const auto recorded_own = std::find_if(own.begin(), own.end(), [&](const process_evidence* p) {
        return d.master_pid && (p->pid == *d.master_pid || (facts.answering != 0 && p->pid == facts.answering));
    });
    const bool own_recorded = recorded_own != own.end();
    if (d.out_of_time && !d.answered && (!own.empty() || !doubtful.empty())) return classify_out_of_time();
    if (d.answered && d.ping_error.empty() && own_recorded) return classify_running(d, **recorded_own, facts);
    if (!own.empty()) return classify_wedged_master(d, *own.front(), own_recorded);
    if (!doubtful.empty()) return classify_master_in_doubt(*doubtful.front());
    if (d.connected) return classify_impostor_on_endpoint(d);
    return classify_crashed(d);
}

classification classify_busy(const diagnosis& d) {
    return make(instance_state::busy, ping_pending_operation_error(d.pending_operation).what(), remedy_action::wait,
                "Wait for it to finish (" + lock_holders_text(d.locks, d.pending_operation) + "), then try again.");
}

classification classify_without_records(const diagnosis& d) {
    const auto live = live_of_instance(d);
    if (live.empty()) return make(instance_state::stopped, "The server is not running.");
    const auto own = live_masters(d, process_verdict::instance);
    std::string summary;
    if (!own.empty()) {
        summary = "A master of the instance (pid " + std::to_string(own.front()->pid) +
                  ") runs without its records, with " + plural(live.size(), "process", "processes") +
                  " of the instance alive in all.";
    } else {
        summary = "The server is not running, but " + plural(live.size(), "process", "processes") +
                  " of its previous run " + (live.size() == 1 ? "is" : "are") + " still alive.";
    }
    return make(instance_state::crashed, summary, remedy_action::kill, "Terminate them by force.");
}

classification classify_foreign_host() {
    return make(instance_state::foreign_host, "This instance appears to have been started on a different host machine.",
                remedy_action::purge, "Delete the files from the previous run.");
}

classification classify_out_of_time() {
    return make(instance_state::unknown,
                "unknown: no time to ask (the deadline ended before the server could answer the ping).",
                remedy_action::more_time, "Ask again with more time.");
}

classification classify_running(const diagnosis& d, const process_evidence& master, const classification_facts& facts) {
    if (d.http_other) {
        return make(instance_state::impostor,
                    "The server" + pid_text(d) + " runs, but the server on " + *d.http_address +
                        " serves another instance: " + *d.http_serves,
                    remedy_action::other_address, "Stop the other instance, or give this one another HTTP address.");
    }
    const long host = master.pid;
    const std::string both = host != *d.master_pid ? " (pid " + std::to_string(host) + "; pid " +
                                                         std::to_string(*d.master_pid) + " in its own PID namespace)"
                                                   : pid_text(d);
    std::string summary = "The server is running" + both + ": " + d.answer_text;
    if (facts.start_record_pid && *facts.start_record_pid == *d.master_pid && host == *d.master_pid &&
        master.reason.find("start record is stale") != std::string::npos)
        summary += " (its start record is stale: it names another start of this process ID)";
    return make(instance_state::running, summary);
}

classification classify_wedged_master(const diagnosis& d, const process_evidence& master, bool recorded) {
    const std::string own_pid = " (pid " + std::to_string(master.pid) + ")";
    // A master that a signal stopped cannot answer; it is the instance's by
    // the identity rule, so letting it continue is the gentle remedy.
    if (recorded && master.state == 'T') {
        return make(instance_state::wedged,
                    "The server" + own_pid + " is stopped (signal) and cannot answer" +
                        (d.ping_error.empty() ? std::string() : ": " + d.ping_error) + ".",
                    remedy_action::resume,
                    "Let it continue (SIGCONT to pid " + std::to_string(master.pid) +
                        "); if it then does not answer, terminate the server by force.");
    }
    std::string summary;
    if (!recorded) {
        summary = "The server" + own_pid + " runs, but its master PID record " +
                  (d.master_pid                 ? std::string("names another process")
                   : !d.master_pid_error.empty() ? "cannot be used: " + d.master_pid_error
                                                 : std::string("is missing")) +
                  ".";
    } else if (!d.control_endpoint) {
        // Nothing was asked: there is no endpoint to ask on.
        summary = "The server" + own_pid + " runs, but its control endpoint record " +
                  (d.control_endpoint_error.empty() ? std::string("is missing")
                                                    : "cannot be used: " + d.control_endpoint_error) +
                  ".";
    } else {
        const std::string why = d.ping_error.empty() ? "it does not answer" : d.ping_error;
        summary = "The server" + own_pid + " runs but does not answer properly: " + why + ".";
    }
    return make(instance_state::wedged, summary, remedy_action::kill, "Terminate the server by force.");
}

classification classify_master_in_doubt(const process_evidence& master) {
    // Something that may be the master runs: nothing is deleted while it
    // does, and it is signalled only when forced.
    const std::string summary = "A process that may be the instance's master (pid " + std::to_string(master.pid) +
                                ") runs, " + master.reason + ".";
    if (!master.signal_permitted) {
        return make(instance_state::wedged, summary, remedy_action::act_as_owner,
                    "Act as the user it runs as" + (master.user_name ? " (" + *master.user_name + ")" : std::string()) +
                        ", or as root.");
    }
    return make(instance_state::wedged, summary, remedy_action::kill_forced,
                "Make sure it is the instance's, then terminate it by force, the processes in doubt included.");
}

classification classify_impostor_on_endpoint(const diagnosis& d) {
    std::string whose;
    const auto others = live_masters(d, process_verdict::other);
    if (!others.empty()) whose = " (" + others.front()->reason + ")";
    return make(instance_state::impostor,
                "Another program answers on the recorded control endpoint " + *d.control_endpoint + whose + ".",
                remedy_action::identify,
                "Find out which instance answers there, then delete the files from the previous run.");
}

classification classify_crashed(const diagnosis& d) {
    // A record that cannot be used is named with what is wrong with it.
    const std::string& damaged = !d.control_endpoint_error.empty() ? d.control_endpoint_error : d.master_pid_error;
    const std::string note = damaged.empty() ? std::string() : "; " + damaged;
    const auto live = live_of_instance(d);
    if (!live.empty()) {
        // A purge refuses while they live: the kill is the one remedy.
        return make(instance_state::crashed,
                    "The server is not running, but files and " + plural(live.size(), "process", "processes") +
                        " from its previous run are left behind" + note + ".",
                    remedy_action::kill, "Terminate the processes it left by force, then delete the files.");
    }
    return make(instance_state::crashed,
                "The server is not running, but files from its previous run are left behind" + note + ".",
                remedy_action::purge, "Delete the files from the previous run.");
}

void apply(diagnosis& d, const classification& c) {
    d.state = c.state;
    d.summary = c.summary;
    d.action = c.action;
    d.remedy = c.remedy;
}

}  // namespace detail
}  // namespace instance
}  // namespace tav
