// Controller::kill and kill_if: forced termination of an instance's
// processes from the records the server left, each process checked by name
// and by its start (a process younger than its record has reused the ID)
// first, followed by purge.

#include <unistd.h>

#include <cstring>
#include <set>
#include <system_error>
#include <string>

#include <boost/optional.hpp>
#include <boost/throw_exception.hpp>

#include <tav/i18n/convert.hpp>
#include <tav/instance/Controller.hpp>
#include <tav/instance/diagnosis.hpp>
#include <tav/instance/exceptions.hpp>
#include <tav/util/filesystem.hpp>
#include <tav/util/process.hpp>
#include <tav/util/uostream.hpp>

#include "decimal_text.hpp"
#include "entry_names.hpp"
#include "input_file.hpp"
#include "process_identity.hpp"

namespace tav {
namespace instance {

namespace {


// Whether `pid` can be the ID of one process: 0 and negative numbers would
// signal process groups, and numbers above the largest process ID name
// nothing (and must not be narrowed into the ID of one).
bool is_process_id(long pid) { return pid > 0 && pid <= util::process::largest_pid; }


// How much of a PID file is read: a number and a line feed, with room for
// blanks around them.
constexpr std::size_t max_pid_file_size = 4096;

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// What became of one process that kill looked at.
enum class kill_result {
    none,     // no live process of the expected name, or one proven to be another's
    killed,   // it was sent SIGKILL
    refused   // it lives and is, or may be, the instance's, but was not signalled
};

// Judges the process `pid` by the identity rule and signals it when it is
// the instance's and this user may signal it. A refusal of a process that
// bears the expected name is said on `progress`, with its reason; with
// `announce` a signal is too ("Killing: ...").
kill_result kill_one(long pid, const std::string& role, const upath& record, const detail::judge_context& context,
                     util::uostream* progress, bool announce) {
    const char* const expected = detail::expected_name_of(role);
    // A process hidden from this user's /proc, or an ended leader whose
    // threads run, is alive: read with the facts that tell.
    const detail::process_facts facts = detail::read_process_facts(pid);
    // An ID that names nothing (most PID files of a dead run) costs no more.
    if (!facts.alive) return kill_result::none;
    const process_evidence e = detail::judge(
        detail::gather(facts, role, record, expected, record.empty() ? "scan" : "record", context), context);
    if (!e.alive) return kill_result::none;
    const std::u16string name16 = i18n::utf8_to_ustring(expected);
    const std::u16string pid16 = util::to_ustring(static_cast<long long>(pid));
    const auto refuse = [&](const std::string& why) {
        util::write_line(progress, u"Not killing: \"" + name16 + u"\", pid: " + pid16 + u": " + i18n::utf8_to_ustring(why));
        return kill_result::refused;
    };
    if (e.verdict == process_verdict::other) {
        // A process of another name is left alone silently; one proven to
        // be another instance's is named.
        if (e.name && *e.name == expected && e.pid != static_cast<long>(::getpid())) {
            util::write_line(progress, u"Not killing: \"" + name16 + u"\", pid: " + pid16 + u": " +
                                           i18n::utf8_to_ustring(e.reason));
        }
        return kill_result::none;
    }
    if (!e.signal_permitted) {
        // It is, or may be, the instance's, and this user may not signal it:
        // a failure, with the system's reason, and the records stay.
        refuse("this user may not signal it");
        throw std::system_error(EPERM, std::generic_category(), "cannot kill process " + std::to_string(pid));
    }
    if (!may_signal(e, false)) return refuse(e.reason);
    if (announce) util::write_line(progress, u"Killing: \"" + name16 + u"\", pid: " + pid16);
    bool still = false;
    try {
        still = util::process::kill_checked(pid, [&]() {
            return may_signal(detail::examine(pid, role, record, expected, e.found_by, context), false);
        });
    } catch (const std::system_error& err) {
        if (err.code().value() == EPERM) refuse("the system refused the signal");
        throw;
    }
    if (still) return kill_result::killed;
    return detail::read_process_facts(pid).alive ? refuse("it no longer passes the identity check") : kill_result::none;
}

// The ID in a PID file, 0 when there is none. Only the start of a regular
// file is read: a FIFO or a device planted in the PID folder must neither
// stall the tool nor feed it without end. Throws what reading throws.
long pid_in(const std::u16string& pid_file) {
    std::string text;
    bool whole = false;
    long value = 0;
    if (detail::read_regular_file_start(upath(pid_file), max_pid_file_size, text, whole) &&
        detail::extract_long(text, value))
        return value;
    return 0;
}

std::string role_of(const std::u16string& expected_name) {
    const std::string role = role_of_process(i18n::ustring_to_utf8(expected_name));
    return role.empty() ? "logger" : role;
}

}  // namespace

void Controller::kill_if(const std::u16string& pid_file, const std::u16string& expected_name) const {
    long pid = 0;
    try {
        pid = pid_in(pid_file);
    } catch (...) {
        util::write_line(progress_, u"Error reading PID from : \"" + pid_file + u"\"");
        return;
    }
    if (!is_process_id(pid)) return;
    const upath record(pid_file);
    kill_one(pid, role_of(expected_name), record, detail::make_context(root_, settings_.master_pid_path()), progress_,
             true);
}

void Controller::kill() {
    read_pid_endpoint_files();
    if (!master_pid && !control_endpoint) BOOST_THROW_EXCEPTION(instance_is_stopped_error());

    // Every process is judged by the one identity rule; the records stay
    // while one that is or may be the instance's lives on unsignalled.
    detail::judge_context context = detail::make_context(root_, settings_.master_pid_path());
    bool refused = false;
    std::set<long> seen;
    if (master_pid) {
        const long pid = static_cast<long>(*master_pid);
        if (is_process_id(pid)) {
            seen.insert(pid);
            // No progress line for the master unless it is refused.
            const kill_result r = kill_one(pid, "master", settings_.master_pid_path(), context, progress_, false);
            refused = r == kill_result::refused;
            if (r == kill_result::killed) context.instance_master = pid;
        }
    }

    // Without a configured PID folder there are no worker or logger PID
    // files to go by; a PID folder that is not there holds none either (the
    // server died before it made it).
    if (settings_.pid_root() && !settings_.pid_root()->empty()) {
        const upath& pid_dir = *settings_.pid_root();
        walk_entry_names(pid_dir, [&](const char* name) {
            const bool worker = starts_with(name, "worker_");
            if (!worker && !starts_with(name, "logger")) return;
            const std::u16string path = (pid_dir / i18n::native_filesystem_to_ustring(name)).ustring();
            long pid = 0;
            try {
                pid = pid_in(path);
            } catch (...) {
                util::write_line(progress_, u"Error reading PID from : \"" + path + u"\"");
                return;
            }
            if (!is_process_id(pid) || !seen.insert(pid).second) return;
            if (kill_one(pid, worker ? "worker" : "logger", upath(path), context, progress_, true) ==
                kill_result::refused)
                refused = true;
        });
    }

    // The processes with the server's names that name this root and that no
    // record names (a master whose record was emptied, say).
    for (const auto& f : scan_processes()) {
        if (!f.alive || seen.count(f.pid) || !detail::names_root(f, context)) continue;
        const std::string role = f.name == "zel_master_app" ? "master" : f.name == "zel_worker_app" ? "worker" : "logger";
        if (kill_one(f.pid, role, upath(), context, progress_, true) == kill_result::refused) refused = true;
    }

    if (refused) {
        util::write_line(progress_, u"Keeping the records: a process that is or may be the instance's was not killed.");
        return;
    }
    purge();
}
}  // namespace instance
}  // namespace tav
