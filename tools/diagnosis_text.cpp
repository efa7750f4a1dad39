#include "diagnosis_text.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>

#include "common.hpp"
#include "json.hpp"

namespace zel {

namespace {

using tav::instance::diagnosis;
using tav::instance::process_evidence;
using std::chrono::system_clock;

// A time as UTC text to the millisecond: "2026-12-23T14:43:20.125Z".
std::string utc_text(const system_clock::time_point& t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t s = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&s, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

// The JSON value of an optional: null when empty, else `make` of its value.
template <class T, class F>
json::value optional(const boost::optional<T>& v, F make) {
    return v ? make(*v) : json::value();
}

}  // namespace

std::string remedy_text(const diagnosis& d) {
    using tav::instance::remedy_action;
    switch (d.action) {
    case remedy_action::none: return "";
    case remedy_action::start: return "Run \"zel-start\" to start it.";
    case remedy_action::kill:
        if (d.state == tav::instance::instance_state::wedged) return "Run \"zel-stop --kill\" to forcibly terminate the server.";
        return d.files.empty() ? "Run \"zel-stop --kill\" to terminate them."
                               : "Run \"zel-stop --kill\" to terminate them and delete the files of the run.";
    case remedy_action::kill_forced:
        return "Make sure it is the instance's, then run \"zel-stop --kill --force\" to terminate it and\n"
               "the other processes in doubt.";
    case remedy_action::purge: return "Run \"zel-stop --purge\" to delete files from the previous run.";
    case remedy_action::kill_or_purge:
        return "Run \"zel-stop --kill\" to terminate any processes it left and delete the files,\n"
               "or \"zel-stop --purge\" to delete the files only.";
    case remedy_action::identify:
        return "Run \"zel-which\" to determine which instance is running.\n"
               "Run \"zel-stop --purge\" to delete files from the previous run.";
    case remedy_action::act_as_owner:
        return d.state == tav::instance::instance_state::unreadable
                   ? "Run the tool as the owner of the instance or as root (who acts as the owner), and check that\n"
                     "the owner may read the folder and its .zel_version."
                   : d.remedy.empty() ? "Run the tool as the user the processes run as (or as root)."
                                      : "Run the tool as the user the processes run as (or as root): " + d.remedy;
    case remedy_action::check_path: return "Check the path; \"zel-create\" makes a new instance.";
    case remedy_action::more_time: return "Run it again with a longer --timeout.";
    case remedy_action::resume:
        for (const auto& p : d.processes) {
            if (p.role == "master" && p.alive && p.state == 'T' && p.verdict == tav::instance::process_verdict::instance) {
                const std::string pid = std::to_string(p.pid);
                return "Run \"kill -CONT " + pid + "\" to let it continue; if it then does not answer,\n"
                       "run \"zel-stop --kill\" to forcibly terminate the server.";
            }
        }
        return d.remedy;
    case remedy_action::wait:
    case remedy_action::other_address: return d.remedy;
    }
    return d.remedy;
}

void print_state(const diagnosis& d, bool as_error) {
    const int code = tav::instance::status_exit_code(d.state);
    // The summary is one sentence that may quote what the server answered.
    std::string text = terminal_text(d.summary);
    const std::string remedy = remedy_text(d);
    if (!remedy.empty()) text += "\n" + terminal_lines(remedy);
    if (as_error || code == 4) {
        err_line(text);
    } else {
        out_line(text);
    }
}

void print_config_note(const diagnosis& d) {
    if (!d.config_error) return;
    std::string assumed;
    for (std::size_t i = 0; i < d.assumed.size(); ++i) assumed += (i ? ", " : "") + d.assumed[i];
    err_line("The configuration cannot be loaded: " + terminal_lines(*d.config_error) + "\nAssumed the defaults: " +
             terminal_text(assumed) + ".");
}

std::string process_label(const process_evidence& p) {
    const char* article = p.role == "master" ? "the " : "a ";
    const std::string role = p.role == "logger" ? "log rotation process" : p.role;
    return article + role + " (pid " + std::to_string(p.pid) + ")";
}

std::vector<const process_evidence*> live_processes(const diagnosis& d) {
    std::vector<const process_evidence*> out;
    for (const auto& p : d.processes)
        if (p.alive && p.verdict != tav::instance::process_verdict::other) out.push_back(&p);
    return out;
}

std::string seconds_text(std::chrono::steady_clock::duration d) {
    const double s = std::chrono::duration<double>(d).count();
    char buf[32];
    if (s < 10) {
        std::snprintf(buf, sizeof buf, "%.1f s", s);
    } else {
        std::snprintf(buf, sizeof buf, "%.0f s", std::round(s));
    }
    return buf;
}

void print_evidence(const diagnosis& d, std::ostream& out) {
    // Each line is one fact, made of what files, peers and the process
    // table hold.
    const auto out_line = [&](const std::string& text) { out << terminal_text(text) << std::endl; };
    out_line("State: " + std::string(tav::instance::state_name(d.state)));
    out_line("Root: " + d.root.utf8());
    if (d.state == tav::instance::instance_state::not_an_instance ||
        d.state == tav::instance::instance_state::unreadable) {
        out_line("Reason: " + d.error);
        return;
    }
    if (d.config_error) out_line("Configuration: cannot be loaded: " + *d.config_error);
    for (const auto& a : d.assumed) out_line("Assumed default: " + a);
    const auto unusable = [](const std::string& error) {
        return error.empty() ? std::string(" (none)") : " (cannot be used: " + error + ")";
    };
    out_line("Master PID record: " + d.master_pid_file.utf8() +
             (d.master_pid ? " (pid " + std::to_string(*d.master_pid) + ")" : unusable(d.master_pid_error)));
    out_line("Control endpoint record: " + d.control_endpoint_file.utf8() +
             (d.control_endpoint ? " (" + *d.control_endpoint + ")" : unusable(d.control_endpoint_error)));
    if (!d.host_matches) out_line("Last started: on another host");
    if (!d.locks.empty()) out_line("Lock: " + tav::instance::lock_holders_text(d.locks, d.pending_operation));
    if (d.pinged) {
        if (d.answered && d.ping_error.empty()) {
            out_line("Ping: answered by pid " + std::to_string(d.answer_pid.value_or(0)) + ": " + d.answer_text);
        } else {
            out_line("Ping: " + d.ping_error);
        }
    }
    if (d.http_serves) {
        out_line(d.http_other ? "HTTP: the server on " + *d.http_address + " serves another instance: " + *d.http_serves
                              : "HTTP: the server on " + *d.http_address + " serves this instance");
    }
    for (const auto& p : d.processes) {
        const std::string from = p.found_by == "record" ? "from " + p.record.utf8()
                                 : p.found_by == "ping" ? std::string("found by ping")
                                                        : std::string("found by scan");
        std::string line = "Process " + std::to_string(p.pid) + " (" + p.role + ", " + from + "): ";
        if (!p.alive) {
            line += "not running";
        } else {
            line += "name " + p.name.value_or("?");
            if (p.state == 'T' || p.state == 't') line += ", state " + tav::instance::process_state_text(p.state);
            if (p.started) line += ", started " + utc_text(*p.started);
            if (p.record_written) line += ", file written " + utc_text(*p.record_written);
            if (p.working_folder) line += ", runs in " + p.working_folder->utf8();
            if (p.user) line += ", user " + p.user_name.value_or(std::to_string(*p.user));
            if (!p.signal_permitted) line += ", may not be signalled by this user";
            line += "; " + p.reason;
        }
        out_line(line);
    }
    if (d.start_record_applies) out_line("Start record: " + d.start_record_file.utf8() + " (describes the master PID record)");
    for (const auto& f : d.files) out_line("File of the run: " + f.path.utf8() + " (" + f.what + ")");
}

json::value diagnosis_json(const diagnosis& d) {
    const auto text = [](const std::string& s) { return json::value(s); };
    const auto number = [](long n) { return json::value(n); };
    const auto time = [](const system_clock::time_point& t) { return json::value(utc_text(t)); };
    json::value assumed = json::value::array();
    for (const auto& a : d.assumed) assumed.push(a);
    json::value ping = json::value::object();
    ping.set("sent", d.pinged)
        .set("connected", d.connected)
        .set("answered", d.answered)
        .set("pid", optional(d.answer_pid, number))
        .set("text", d.answer_text)
        .set("error", d.ping_error);
    json::value lock = json::value::object();
    json::value holders = json::value::array();
    for (const auto& h : d.locks) {
        json::value e = json::value::object();
        e.set("pid", static_cast<long long>(h.pid)).set("access", h.waits ? "waits" : h.writes ? "writes" : "reads");
        holders.push(std::move(e));
    }
    lock.set("holder_pid", optional(d.lock_holder, number))
        .set("operation", optional(d.pending_operation, text))
        .set("holders", std::move(holders));
    json::value http = json::value::object();
    http.set("address", optional(d.http_address, text))
        .set("serves", optional(d.http_serves, text))
        .set("other_instance", d.http_other);
    json::value processes = json::value::array();
    for (const auto& p : d.processes) {
        json::value e = json::value::object();
        e.set("role", p.role)
            .set("pid", static_cast<long long>(p.pid))
            .set("record", p.record.native())
            .set("expected_name", p.expected_name)
            .set("name", optional(p.name, text))
            .set("alive", p.alive)
            .set("state", p.state ? json::value(tav::instance::process_state_text(p.state)) : json::value())
            .set("started", optional(p.started, time))
            .set("record_written", optional(p.record_written, time))
            .set("working_folder",
                 optional(p.working_folder, [](const tav::util::upath& f) { return json::value(f.native()); }))
            .set("uid", optional(p.user, [](unsigned u) { return json::value(u); }))
            .set("user", optional(p.user_name, text))
            .set("names_root", p.names_root)
            .set("pid_reused", p.reused)
            .set("elsewhere", p.elsewhere)
            .set("belongs", p.belongs)
            .set("verdict", tav::instance::verdict_name(p.verdict))
            .set("found_by", p.found_by)
            .set("exact", p.exact)
            .set("signal_permitted", p.signal_permitted)
            .set("reason", p.reason);
        processes.push(std::move(e));
    }
    json::value files = json::value::array();
    for (const auto& f : d.files) {
        json::value e = json::value::object();
        e.set("path", f.path.native()).set("what", f.what);
        files.push(std::move(e));
    }
    json::value out = json::value::object();
    out.set("root", d.root.native())
        .set("state", tav::instance::state_name(d.state))
        .set("exit_code", tav::instance::status_exit_code(d.state))
        .set("summary", d.summary)
        .set("remedy", remedy_text(d))
        .set("remedy_action", tav::instance::remedy_name(d.action))
        .set("error", d.error)
        .set("config_error", optional(d.config_error, text))
        .set("assumed_defaults", std::move(assumed))
        .set("master_pid_file", d.master_pid_file.native())
        .set("control_endpoint_file", d.control_endpoint_file.native())
        .set("pid_folder", d.pid_folder.native())
        .set("socket_folder", d.socket_folder.native())
        .set("master_pid", optional(d.master_pid, number))
        .set("master_pid_error", d.master_pid_error.empty() ? json::value() : json::value(d.master_pid_error))
        .set("control_endpoint", optional(d.control_endpoint, text))
        .set("control_endpoint_error",
             d.control_endpoint_error.empty() ? json::value() : json::value(d.control_endpoint_error))
        .set("host_matches", d.host_matches)
        .set("ping", std::move(ping))
        .set("lock", std::move(lock))
        .set("http", std::move(http))
        .set("processes", std::move(processes))
        .set("start_record", d.start_record_applies ? json::value(d.start_record_file.native()) : json::value())
        .set("files", std::move(files));
    return out;
}

}  // namespace zel
