// The exact start record of a run: its content, the record that applies to
// an instance, its writing for the master the master PID record names, and
// its removal before a launch.
#include <tav/instance/start_record.hpp>

#include <tav/instance/diagnosis.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <tav/i18n/convert.hpp>
#include <tav/instance/run_layout.hpp>
#include <tav/util/process.hpp>
#include <tav/util/replace_file.hpp>

#include "input_file.hpp"
#include "run_records.hpp"
#include "start_record_format.hpp"

namespace tav {
namespace instance {

namespace detail {

std::string start_record_text(const start_record& r) {
    return r.boot + " " + std::to_string(r.pid) + " " + std::to_string(r.ticks) + " root=" +
           std::to_string(r.root_device) + ":" + std::to_string(r.root_inode) + " record=" +
           std::to_string(r.record_size) + ":" + std::to_string(r.record_seconds) + "." +
           std::to_string(r.record_nanoseconds) + "\n";
}

boost::optional<start_record> parse_start_record(const std::string& text) {
    std::istringstream in(text);
    start_record r;
    std::string root, record, rest;
    if (!(in >> r.boot >> r.pid >> r.ticks >> root >> record) || (in >> rest)) return boost::none;
    if (r.pid <= 0) return boost::none;
    char tail = 0;
    if (std::sscanf(root.c_str(), "root=%llu:%llu%c", &r.root_device, &r.root_inode, &tail) != 2) return boost::none;
    if (std::sscanf(record.c_str(), "record=%llu:%lld.%ld%c", &r.record_size, &r.record_seconds,
                    &r.record_nanoseconds, &tail) != 3)
        return boost::none;
    return r;
}

boost::optional<start_record> applicable_start_record(const upath& root, const upath& master_pid_file) {
    std::string text;
    bool whole = false;
    if (!read_regular_file_start(root / i18n::utf8_to_ustring(start_record_name), 512, text, whole) || !whole)
        return boost::none;
    const auto r = parse_start_record(text);
    if (!r) return boost::none;
    // It was written for this folder: a hard-link copy of the instance
    // shares the file, and a crafted one names another folder.
    struct stat st;
    if (::stat(root.native().c_str(), &st) != 0 || static_cast<unsigned long long>(st.st_dev) != r->root_device ||
        static_cast<unsigned long long>(st.st_ino) != r->root_inode)
        return boost::none;
    // It describes the master PID record it was written beside: a record
    // written anew (a server started by other means) has another size or
    // modification time, and the start record says nothing.
    if (::lstat(master_pid_file.native().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long long>(st.st_size) != r->record_size ||
        static_cast<long long>(st.st_mtim.tv_sec) != r->record_seconds || st.st_mtim.tv_nsec != r->record_nanoseconds)
        return boost::none;
    return r;
}

}  // namespace detail

namespace {

// The start of the live process `pid`, in clock ticks since boot, from its
// stat line alone (the record needs nothing else of it); none for a process
// that is gone, a zombie, or whose line cannot be read.
boost::optional<unsigned long long> start_ticks(long pid) {
    std::string stat;
    const std::string file = "/proc/" + std::to_string(pid) + "/stat";
    if (pid <= 0 || !util::process::read_proc_file_at(AT_FDCWD, file.c_str(), stat)) return boost::none;
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return boost::none;
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X' || state == 'x') return boost::none;
    // The first field is the state (field 3): the start is field 22.
    const std::vector<std::string> fields = util::process::stat_fields(stat);
    if (fields.size() < 20) return boost::none;
    try {
        return std::stoull(fields[19]);
    } catch (const std::exception&) {
        return boost::none;
    }
}

}  // namespace

void record_master_start(const upath& root, long pid) {
    diagnosis d;
    d.root = root;
    detail::load_places(d);
    if (!d.master_pid || *d.master_pid != pid) {
        throw std::system_error(ESRCH, std::generic_category(),
                                "the master PID record does not name process " + std::to_string(pid));
    }
    struct stat st;
    if (::lstat(d.master_pid_file.native().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw std::system_error(errno ? errno : EINVAL, std::generic_category(),
                                "cannot examine " + d.master_pid_file.utf8());
    }
    const boost::optional<unsigned long long> ticks = start_ticks(pid);
    if (!ticks) {
        throw std::system_error(ESRCH, std::generic_category(), "process " + std::to_string(pid) + " cannot be examined");
    }
    struct stat root_st;
    if (::stat(root.native().c_str(), &root_st) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot examine " + root.utf8());
    }
    // Tied to this folder by its identity and to the master PID record by
    // what the server's writing of it left: its size and modification time.
    detail::start_record r;
    r.boot = util::process::boot_id();
    r.pid = pid;
    r.ticks = *ticks;
    r.root_device = static_cast<unsigned long long>(root_st.st_dev);
    r.root_inode = static_cast<unsigned long long>(root_st.st_ino);
    r.record_size = static_cast<unsigned long long>(st.st_size);
    r.record_seconds = static_cast<long long>(st.st_mtim.tv_sec);
    r.record_nanoseconds = st.st_mtim.tv_nsec;
    const std::string text = detail::start_record_text(r);
    // Written beside its final name and renamed over it, never through a
    // link planted at that name; not synced, since a crash of the machine
    // ends the run it describes (the boot it names is then another).
    const upath file = d.start_record_file;
    namespace ufs = util::filesystem;
    try {
        ufs::replace_file(file, text, ufs::replace_options{});
    } catch (const ufs::replace_file_error& e) {
        const bool making = e.step() == ufs::replace_step::opening_folder || e.step() == ufs::replace_step::creating;
        throw std::system_error(e.code(), (making ? "cannot create a file beside " : "cannot write ") + file.utf8());
    }
}

bool remove_start_record(const upath& root) {
    const upath file = root / i18n::utf8_to_ustring(start_record_name);
    struct stat st;
    if (::lstat(file.native().c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        throw std::system_error(errno, std::generic_category(), "cannot examine " + file.utf8());
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        throw std::system_error(EISDIR, std::generic_category(),
                                "refusing to remove " + file.utf8() + ": it is not a regular file or a link");
    }
    if (::unlink(file.native().c_str()) != 0 && errno != ENOENT) {
        throw std::system_error(errno, std::generic_category(), "cannot remove " + file.utf8());
    }
    return true;
}

}  // namespace instance
}  // namespace tav
