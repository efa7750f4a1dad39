// The records of a run: the places the instance's settings give them, what
// they hold and why one that is there cannot be used.
#include "run_records.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <tav/config/records.hpp>
#include <tav/i18n/convert.hpp>
#include <tav/instance/instance_files.hpp>
#include <tav/instance/instance_root.hpp>
#include <tav/instance/main_config.hpp>
#include <tav/instance/run_layout.hpp>
#include <tav/util/unique_fd.hpp>

#include "decimal_text.hpp"
#include "control_client.hpp"
#include "entry_names.hpp"
#include "input_file.hpp"
#include "load_settings.hpp"
#include "trimmed.hpp"

namespace tav {
namespace instance {
namespace detail {

namespace {

// The most bytes of a PID file read.
constexpr std::size_t pid_file_limit = 4096;

// Why a record that is there cannot be used: the reader's sentence, which
// names the file, and what the file holds (its start, quoted).
std::string record_fault(const upath& root, const upath& file, const std::exception& e) {
    // Only a regular file reached without a link is quoted: of anything
    // else (a link above all, which may lead to a file the record's readers
    // must not see) its kind.
    const util::unique_fd fd(open_instance_file(root, file, O_PATH));
    if (!fd) {
        return errno == ELOOP ? std::string(e.what()) + " (it is a link, or reached through one, which is not followed)"
                              : std::string(e.what());
    }
    struct stat st;
    const bool examined = ::fstat(fd.get(), &st) == 0;
    if (examined && !S_ISREG(st.st_mode)) {
        const char* kind = S_ISLNK(st.st_mode)    ? "a link, or reached through one, which is not followed"
                           : S_ISDIR(st.st_mode)  ? "a folder"
                           : S_ISFIFO(st.st_mode) ? "a FIFO"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                                                  : "a device";
        return std::string(e.what()) + " (it is " + kind + ")";
    }
    std::string text;
    bool whole = false;
    if (!detail::read_regular_file_start(file, 64, text, whole)) return e.what();
    const std::string held = trimmed(text);
    if (held.empty()) return std::string(e.what()) + " (it is empty)";
    return std::string(e.what()) + " (it holds \"" + held + (whole ? "\")" : "...\")");
}

}  // namespace

bool exists(const upath& p) {
    struct stat st;
    return ::lstat(p.native().c_str(), &st) == 0;
}

// The ID in a PID file (0 when it holds none).
long read_pid_file_at(int folder, const char* name, bool known_regular) {
    const tav::util::unique_fd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return 0;
    struct stat st;
    if (!known_regular && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) return 0;
    // One read of the limit: a regular file gives less only when its end is
    // in. Without blocking and with a bound, a FIFO swapped in after the
    // listing neither stalls the read nor feeds it without end.
    char buffer[pid_file_limit];
    ssize_t n;
    do {
        n = ::read(fd.get(), buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    long pid = 0;
    return detail::extract_long(std::string(buffer, static_cast<std::size_t>(n)), pid) ? pid : 0;
}

void for_each_pid_file(const upath& folder,
                       const std::function<void(const char* name, const std::string& role, long pid)>& visit) {
    // O_DIRECTORY with O_NOFOLLOW refuses a link at the folder's name.
    tav::util::unique_fd fd(::open(folder.native().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return;
    const tav::util::unique_dir listing(::fdopendir(fd.get()));
    if (!listing) return;
    fd.release();  // the listing's now
    const int at = ::dirfd(listing.get());
    while (const dirent* e = ::readdir(listing.get())) {
        // The listing tells the kind on most file systems: only a regular
        // file is opened, and an entry of unknown kind is asked once open.
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
        const std::string role = pid_file_role(e->d_name);
        if (role.empty()) continue;
        const long pid = read_pid_file_at(at, e->d_name, e->d_type == DT_REG);
        if (pid > 0) visit(e->d_name, role, pid);
    }
}

long read_pid_file(const upath& file) {
    // A PID file that is a link is not read through.
    struct stat st;
    if (::lstat(file.native().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    std::string text;
    bool whole = false;
    long pid = 0;
    if (!detail::read_regular_file_start(file, pid_file_limit, text, whole) || !detail::extract_long(text, pid)) {
        return 0;
    }
    return pid;
}

// Reads the records and the settings' places into `d`; returns the settings.
config::ServerSettings load_places(diagnosis& d, const VersionNumber* version) {
    config::ServerSettings settings;
    bool loaded = false;
    std::ostringstream why;
    try {
        const boost::system::error_code ec = version ? load_settings_of_version(d.root, *version, settings, why)
                                                     : load_settings(d.root, settings, why);
        if (ec) {
            d.config_error = why.str().empty() ? ec.message() : why.str();
        } else {
            std::vector<std::u16string> problems;
            std::set<std::u16string> options;
            if (config::validate_settings(settings, problems, options)) {
                std::ostringstream report;
                config::report_problems(problems, options, report);
                d.config_error = trimmed(report.str());
            } else {
                loaded = true;
            }
        }
    } catch (const main_config_error& e) {
        // Told as every tool tells it: the file (as an absolute path, however
        // the root was given), the place and the reason.
        std::error_code ec;
        const std::filesystem::path file = std::filesystem::absolute(e.file().native(), ec).lexically_normal();
        d.config_error = main_config_error(e.what(), ec ? e.file() : upath(file.string()), e.reason(), e.line(),
                                           e.column())
                             .located();
    } catch (const std::exception& e) {
        d.config_error = e.what();
    }
    if (!loaded) {
        settings = config::ServerSettings();
        settings.set_root(d.root);
        d.assumed = {"control endpoint record " + i18n::ustring_to_utf8(settings.control_endpoint_file()),
                     "master PID record " + i18n::ustring_to_utf8(settings.master_pid_file()),
                     std::string("PID folder ") + default_pid_folder,
                     std::string("socket folder ") + default_socket_folder};
    }
    place_records(d, settings, loaded);
    return settings;
}

// The run's places from `settings` into `d`, and its records read from them.
void place_records(diagnosis& d, const config::ServerSettings& settings, bool loaded) {
    const run_places places = run_places_of(d.root, settings);
    d.control_endpoint_file = places.control_endpoint_file;
    d.master_pid_file = places.master_pid_file;
    d.pid_folder = places.pid_folder;
    d.socket_folder = places.socket_folder;
    d.start_record_file = places.start_record_file;
    if (loaded && settings.http() && settings.http()->port() != 0) {
        std::ostringstream address;
        address << config::http_endpoint(settings.http()->host(), settings.http()->port());
        d.http_address = address.str();
    }
    try {
        d.control_endpoint = control_address_text(config::read_control_endpoint(settings));
    } catch (const std::exception& e) {
        if (exists(d.control_endpoint_file)) d.control_endpoint_error = record_fault(d.root, d.control_endpoint_file, e);
    }
    try {
        d.master_pid = static_cast<long>(config::read_master_pid(settings));
    } catch (const std::exception& e) {
        if (exists(d.master_pid_file)) d.master_pid_error = record_fault(d.root, d.master_pid_file, e);
    }
}

std::set<long> recorded_pids(const upath& folder) {
    std::set<long> pids;
    diagnosis d;
    d.root = folder;
    load_places(d);
    if (d.master_pid) pids.insert(*d.master_pid);
    for_each_pid_file(d.pid_folder, [&](const char*, const std::string&, long pid) { pids.insert(pid); });
    return pids;
}

}  // namespace detail
}  // namespace instance
}  // namespace tav
