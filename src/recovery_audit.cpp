// The audit lines of a recovery run through the Controller.
#include "recovery_audit.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace tav {
namespace instance {
namespace detail {

namespace {

// The calling program's name, as the system knows it when first asked (a
// run does not rename itself).
const std::string& program_name() {
    static const std::string name = [] {
        std::ifstream in("/proc/self/comm");
        std::string text;
        std::getline(in, text);
        return text.empty() ? std::string("libqozel_instance") : text;
    }();
    return name;
}

}  // namespace

recovery_audit::recovery_audit(const upath& root, const std::string& action)
    : root_(root), record_(root), started_(std::chrono::steady_clock::now()) {
    event_.caller = current_caller();
    event_.acting_as = event_.caller.effective;
    event_.tool = program_name();
    event_.action = action;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(root.native(), ec).lexically_normal();
    event_.root = ec ? root.native() : absolute.string();
    event_.tool_pid = static_cast<long>(::getpid());
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) == 0) event_.host = host;
    const auto epoch_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    event_.run = event_.host + ":" + std::to_string(event_.tool_pid) + ":" + std::to_string(epoch_ms);
    write("begun", "");
}

void recovery_audit::step(const recovery_step& s) {
    std::string note;
    switch (s.what) {
    case recovery_step::kind::stop_sent:
        event_.signals.push_back({s.pid, s.role, "stop command", s.verdict, true, s.note});
        note = "stop command sent to the " + s.role + " (pid " + std::to_string(s.pid) + ")";
        break;
    case recovery_step::kind::signalled:
        event_.signals.push_back({s.pid, s.role, "SIGKILL", s.verdict, true, std::string()});
        note = "SIGKILL sent to the " + s.role + " (pid " + std::to_string(s.pid) + ")";
        break;
    case recovery_step::kind::not_signalled:
        event_.signals.push_back({s.pid, s.role, "SIGKILL", s.verdict, false, s.note});
        note = "not signalled: the " + s.role + " (pid " + std::to_string(s.pid) + "): " + s.note;
        break;
    case recovery_step::kind::deleted:
        event_.deleted.push_back(s.file.path.utf8());
        if (s.file.what == "socket file") {
            ++sockets_;
            return;
        }
        note = "deleted " + s.file.path.utf8() + " (" + s.file.what + ")";
        break;
    case recovery_step::kind::kept:
        note = "kept " + s.file.path.utf8() + " (" + s.file.what + "): " + s.note;
        break;
    }
    write("step", note);
}

void recovery_audit::end(const std::string& outcome, const std::string& note) {
    if (ended_) return;
    ended_ = true;
    event_.outcome = outcome;
    write("end", note);
}

recovery_audit::~recovery_audit() {
    try {
        if (!ended_) end("failed", "ended by an error");
    } catch (...) {
        // A destructor must not throw; the record keeps its last line.
    }
}

void recovery_audit::flush_sockets() {
    if (sockets_ == 0) return;
    const std::size_t n = sockets_;
    sockets_ = 0;
    write("step", "deleted " + std::to_string(n) + (n == 1 ? " socket file" : " socket files"));
}

void recovery_audit::write(const std::string& phase, const std::string& note) {
    flush_sockets();
    audit_event e = event_;
    e.phase = phase;
    e.note = note;
    e.duration_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
    e.time = audit_time_now();
    try {
        record_.append(audit_line(e));
    } catch (const std::exception&) {
        // The recovery goes on without the line (see the header).
    }
}

}  // namespace detail
}  // namespace instance
}  // namespace tav
