// The metrics writer: samples of a diagnosis and their text exposition.
#include "metrics.hpp"

#include <cstdio>
#include <sstream>

#include <tav/i18n/utf8.hpp>

#include "files.hpp"

namespace zel {

namespace {

const tav::instance::instance_state all_states[] = {
    tav::instance::instance_state::running,      tav::instance::instance_state::stopped,
    tav::instance::instance_state::crashed,      tav::instance::instance_state::wedged,
    tav::instance::instance_state::impostor,     tav::instance::instance_state::busy,
    tav::instance::instance_state::foreign_host, tav::instance::instance_state::not_an_instance,
    tav::instance::instance_state::unreadable,   tav::instance::instance_state::unknown,
};

}  // namespace

std::string metrics_label_value(const std::string& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        const std::size_t n = tav::i18n::utf8_sequence(bytes, i, cp);
        if (n == 0 || bytes[i] == '%') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(bytes[i]));
            out += hex;
            ++i;
            continue;
        }
        switch (bytes[i]) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        default: out.append(bytes, i, n);
        }
        i += n;
    }
    return out;
}

status_sample sample_of(const std::string& root, const tav::instance::diagnosis& d,
                        std::chrono::system_clock::time_point taken) {
    status_sample s;
    s.root = root;
    s.state = d.state;
    for (const auto& p : d.processes)
        if (p.role == "master" && p.alive && p.belongs) s.master_pid = p.pid;
    s.taken = taken;
    return s;
}

std::string sample_text(const status_sample& s) {
    return std::string(tav::instance::state_name(s.state)) + " " + std::to_string(s.master_pid) + " " +
           std::to_string(static_cast<long long>(s.taken.time_since_epoch().count()));
}

bool sample_from_text(const std::string& root, const std::string& text, status_sample& s) {
    std::istringstream in(text);
    std::string state;
    long pid = 0;
    long long ticks = 0;
    if (!(in >> state >> pid >> ticks)) return false;
    for (const auto candidate : all_states) {
        if (state != tav::instance::state_name(candidate)) continue;
        s.root = root;
        s.state = candidate;
        s.master_pid = pid;
        s.taken = std::chrono::system_clock::time_point(std::chrono::system_clock::duration(ticks));
        return true;
    }
    return false;
}

std::string metrics_text(const std::vector<status_sample>& samples) {
    std::string out;
    const auto family = [&](const char* name, const char* help) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
    };
    const auto root_label = [](const status_sample& s) {
        return "root=\"" + metrics_label_value(absolute_path(s.root)) + "\"";
    };
    family("qozel_instance_state",
           "Whether the instance is in the state (1) or not (0), as zel-status tells it.");
    for (const auto& s : samples) {
        for (const auto state : all_states) {
            out += "qozel_instance_state{" + root_label(s) + ",state=\"" + tav::instance::state_name(state) +
                   "\"} " + (state == s.state ? "1" : "0") + "\n";
        }
    }
    family("qozel_instance_master_pid", "The process ID of the instance's live master process; 0 when none runs.");
    for (const auto& s : samples) {
        out += "qozel_instance_master_pid{" + root_label(s) + "} " + std::to_string(s.master_pid) + "\n";
    }
    family("qozel_instance_state_timestamp_seconds", "When the state was taken, in seconds since the epoch.");
    for (const auto& s : samples) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(s.taken.time_since_epoch()).count();
        char value[64];
        std::snprintf(value, sizeof value, "%lld.%03lld", static_cast<long long>(ms / 1000),
                      static_cast<long long>(ms % 1000));
        out += "qozel_instance_state_timestamp_seconds{" + root_label(s) + "} " + value + "\n";
    }
    return out;
}

}  // namespace zel
