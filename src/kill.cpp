// Controller::kill and kill_if: forced termination of an instance's
// processes from the records the server left, each process checked by name
// and by its start (a process younger than its record has reused the ID)
// first, followed by purge.

#include <unistd.h>

#include <cstring>
#include <string>

#include <boost/optional.hpp>
#include <boost/throw_exception.hpp>

#include <tav/i18n/convert.hpp>
#include <tav/instance/Controller.hpp>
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

const std::u16string master_name = u"zel_master_app";
const std::u16string worker_name = u"zel_worker_app";
const std::u16string logger_name = u"zel_rotatelogs";

// Whether `pid` can be the ID of one process: 0 and negative numbers would
// signal process groups, and numbers above the largest process ID name
// nothing (and must not be narrowed into the ID of one).
bool is_process_id(long pid) { return pid > 0 && pid <= util::process::largest_pid; }

// Whether `pid` is the caller's own process: a tool, never the server,
// whatever its name (a record holding the tool's PID must not make it kill
// itself). Asked only once a process of the expected name has the ID, so
// that an ID that names nothing costs no further system call.
bool is_own_process(long pid) { return pid == static_cast<long>(::getpid()); }

// How much of a PID file is read: a number and a line feed, with room for
// blanks around them.
constexpr std::size_t max_pid_file_size = 4096;

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Whether the process `pid` started after `record` was last written, so
// that it only reuses the ID the record names; says so on `progress`.
bool reused_id(long pid, const upath& record, const std::u16string& name, util::uostream* progress) {
    std::string why;
    if (!detail::started_after_record(pid, record, why)) return false;
    util::write_line(progress, u"Not killing: \"" + name + u"\", pid: " +
                                   util::to_ustring(static_cast<long long>(pid)) + u": " + i18n::utf8_to_ustring(why));
    return true;
}

}  // namespace

void Controller::kill_if(const std::u16string& pid_file, const std::u16string& expected_name) const {
    // A file that cannot be opened or does not begin with a number in the
    // range of long names no process. Only the start of a regular file is
    // read: a FIFO or a device planted in the PID folder must neither stall
    // the tool nor feed it without end.
    long pid = 0;
    try {
        std::string text;
        bool whole = false;
        long value = 0;
        if (detail::read_regular_file_start(upath(pid_file), max_pid_file_size, text, whole) &&
            detail::extract_long(text, value))
            pid = value;
    } catch (...) {
        util::write_line(progress_, u"Error reading PID from : \"" + pid_file + u"\"");
        return;
    }
    if (!is_process_id(pid)) return;

    const boost::optional<std::u16string> name = util::process::name(pid);
    if (!name || *name != expected_name || is_own_process(pid)) return;
    if (reused_id(pid, upath(pid_file), expected_name, progress_)) return;
    util::write_line(progress_, u"Killing: \"" + expected_name + u"\", pid: " +
                                    util::to_ustring(static_cast<long long>(pid)));
    util::process::kill(pid);
}

void Controller::kill() {
    read_pid_endpoint_files();
    if (!master_pid) {
        if (!control_endpoint) BOOST_THROW_EXCEPTION(instance_is_stopped_error());
        purge();
        return;
    }

    const long pid = static_cast<long>(*master_pid);
    if (is_process_id(pid)) {
        const boost::optional<std::u16string> name = util::process::name(pid);
        if (name && *name == master_name && !is_own_process(pid) &&
            !reused_id(pid, settings_.master_pid_path(), master_name, progress_))
            util::process::kill(pid);
    }

    // Without a configured PID folder there are no worker or logger PID
    // files to go by; a PID folder that is not there holds none either (the
    // server died before it made it). Either way the cleanup still runs.
    if (settings_.pid_root() && !settings_.pid_root()->empty()) {
        const upath& pid_dir = *settings_.pid_root();
        walk_entry_names(pid_dir, [&](const char* name) {
            const bool worker = starts_with(name, "worker_");
            if (!worker && !starts_with(name, "logger")) return;
            const std::u16string path = (pid_dir / i18n::native_filesystem_to_ustring(name)).ustring();
            kill_if(path, worker ? worker_name : logger_name);
        });
    }

    purge();
}

}  // namespace instance
}  // namespace tav
