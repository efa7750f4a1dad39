// The exact start record of a run: written for the master the master PID
// record names, and removed before a launch.
#include <tav/instance/start_record.hpp>

#include <tav/instance/diagnosis.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <tav/i18n/convert.hpp>
#include <tav/instance/run_layout.hpp>
#include <tav/util/process.hpp>

#include "process_identity.hpp"
#include "run_records.hpp"

namespace tav {
namespace instance {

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
    const util::process::facts f = util::process::read_facts(pid);
    if (!f.alive || !f.start_ticks) {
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
    r.ticks = *f.start_ticks;
    r.root_device = static_cast<unsigned long long>(root_st.st_dev);
    r.root_inode = static_cast<unsigned long long>(root_st.st_ino);
    r.record_size = static_cast<unsigned long long>(st.st_size);
    r.record_seconds = static_cast<long long>(st.st_mtim.tv_sec);
    r.record_nanoseconds = st.st_mtim.tv_nsec;
    const std::string text = detail::start_record_text(r);
    // Written beside its final name and renamed over it, never through a
    // link planted at that name.
    const upath file = d.start_record_file;
    const std::string temporary = file.native() + ".tmp" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + temporary);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int write_error = errno;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), file.native().c_str()) != 0) {
        const int err = written ? errno : write_error;
        ::unlink(temporary.c_str());
        throw std::system_error(err, std::generic_category(), "cannot write " + file.utf8());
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
