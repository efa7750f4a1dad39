#include "diagnosis_text.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>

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

template <class T, class F>
void optional_member(json::writer& w, const char* name, const boost::optional<T>& v, F write) {
    w.key(name);
    if (v) {
        write(*v);
    } else {
        w.null();
    }
}

}  // namespace

void print_state(const diagnosis& d, bool as_error) {
    const int code = tav::instance::status_exit_code(d.state);
    std::string text = d.summary;
    if (!d.remedy.empty()) text += "\n" + d.remedy;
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
    err_line("The configuration cannot be loaded: " + *d.config_error + "\nAssumed the defaults: " + assumed + ".");
}

std::string process_label(const process_evidence& p) {
    const char* article = p.role == "master" ? "the " : "a ";
    const std::string role = p.role == "logger" ? "log rotation process" : p.role;
    return article + role + " (pid " + std::to_string(p.pid) + ")";
}

std::vector<const process_evidence*> live_processes(const diagnosis& d) {
    std::vector<const process_evidence*> out;
    for (const auto& p : d.processes)
        if (p.alive && p.belongs) out.push_back(&p);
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
    const auto out_line = [&](const std::string& text) { out << text << std::endl; };
    out_line("State: " + std::string(tav::instance::state_name(d.state)));
    out_line("Root: " + d.root.utf8());
    if (d.state == tav::instance::instance_state::not_an_instance ||
        d.state == tav::instance::instance_state::unreadable)
        return;
    if (d.config_error) out_line("Configuration: cannot be loaded: " + *d.config_error);
    for (const auto& a : d.assumed) out_line("Assumed default: " + a);
    out_line("Master PID record: " + d.master_pid_file.utf8() +
             (d.master_pid ? " (pid " + std::to_string(*d.master_pid) + ")" : std::string(" (none)")));
    out_line("Control endpoint record: " + d.control_endpoint_file.utf8() +
             (d.control_endpoint ? " (" + *d.control_endpoint + ")" : std::string(" (none)")));
    if (!d.host_matches) out_line("Last started: on another host");
    if (d.lock_holder) {
        out_line("Lock: held by process " + std::to_string(*d.lock_holder) +
                 (d.pending_operation ? " for " + *d.pending_operation : std::string()));
    }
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
        std::string line = "Process " + std::to_string(p.pid) + " (" + p.role + ", from " + p.record.utf8() + "): ";
        if (!p.alive) {
            line += "not running";
        } else {
            line += "name " + p.name.value_or("?");
            if (p.started) line += ", started " + utc_text(*p.started);
            if (p.record_written) line += ", file written " + utc_text(*p.record_written);
            if (p.working_folder) line += ", runs in " + p.working_folder->utf8();
            if (p.user) line += ", user " + p.user_name.value_or(std::to_string(*p.user));
            line += "; " + p.reason;
        }
        out_line(line);
    }
    for (const auto& f : d.files) out_line("File of the run: " + f.path.utf8() + " (" + f.what + ")");
}

std::string diagnosis_json(const diagnosis& d) {
    json::writer w;
    const auto text = [&](const std::string& s) { w.value(s); };
    const auto path = [&](const tav::util::upath& p) { w.value(p.native()); };
    const auto number = [&](long n) { w.value(static_cast<long long>(n)); };
    const auto time = [&](const system_clock::time_point& t) { w.value(utc_text(t)); };
    w.begin_object();
    w.key("root").value(d.root.native());
    w.key("state").value(tav::instance::state_name(d.state));
    w.key("exit_code").value(static_cast<long long>(tav::instance::status_exit_code(d.state)));
    w.key("summary").value(d.summary);
    w.key("remedy").value(d.remedy);
    w.key("error").value(d.error);
    optional_member(w, "config_error", d.config_error, text);
    w.key("assumed_defaults").begin_array();
    for (const auto& a : d.assumed) w.value(a);
    w.end_array();
    w.key("master_pid_file").value(d.master_pid_file.native());
    w.key("control_endpoint_file").value(d.control_endpoint_file.native());
    w.key("pid_folder").value(d.pid_folder.native());
    w.key("socket_folder").value(d.socket_folder.native());
    optional_member(w, "master_pid", d.master_pid, number);
    optional_member(w, "control_endpoint", d.control_endpoint, text);
    w.key("host_matches").value(d.host_matches);
    w.key("ping").begin_object();
    w.key("sent").value(d.pinged);
    w.key("connected").value(d.connected);
    w.key("answered").value(d.answered);
    optional_member(w, "pid", d.answer_pid, number);
    w.key("text").value(d.answer_text);
    w.key("error").value(d.ping_error);
    w.end_object();
    w.key("lock").begin_object();
    optional_member(w, "holder_pid", d.lock_holder, number);
    optional_member(w, "operation", d.pending_operation, text);
    w.end_object();
    w.key("http").begin_object();
    optional_member(w, "address", d.http_address, text);
    optional_member(w, "serves", d.http_serves, text);
    w.key("other_instance").value(d.http_other);
    w.end_object();
    w.key("processes").begin_array();
    for (const auto& p : d.processes) {
        w.begin_object();
        w.key("role").value(p.role);
        w.key("pid").value(static_cast<long long>(p.pid));
        w.key("record").value(p.record.native());
        w.key("expected_name").value(p.expected_name);
        optional_member(w, "name", p.name, text);
        w.key("alive").value(p.alive);
        optional_member(w, "started", p.started, time);
        optional_member(w, "record_written", p.record_written, time);
        optional_member(w, "working_folder", p.working_folder, path);
        optional_member(w, "uid", p.user, [&](unsigned u) { w.value(static_cast<long long>(u)); });
        optional_member(w, "user", p.user_name, text);
        w.key("names_root").value(p.names_root);
        w.key("pid_reused").value(p.reused);
        w.key("elsewhere").value(p.elsewhere);
        w.key("belongs").value(p.belongs);
        w.key("reason").value(p.reason);
        w.end_object();
    }
    w.end_array();
    w.key("files").begin_array();
    for (const auto& f : d.files) {
        w.begin_object();
        w.key("path").value(f.path.native());
        w.key("what").value(f.what);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.str();
}

}  // namespace zel
