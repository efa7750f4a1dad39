// The places and names of a server's run in an instance.
#include <tav/instance/run_layout.hpp>

#include <sys/stat.h>

#include <cstring>

#include <tav/i18n/convert.hpp>
#include <tav/util/filesystem.hpp>

#include "entry_names.hpp"

namespace tav {
namespace instance {

const char* const master_process_name = "zel_master_app";
const char* const worker_process_name = "zel_worker_app";
const char* const logger_process_name = "zel_rotatelogs";
const char* const default_pid_folder = "run";
const char* const default_socket_folder = ".zel_socket";
const char* const default_log_folder = "logs";
const char* const log_file_name = "zel_master_app.log";
const char* const start_record_name = ".zel_master_start";
const char* const logger_pid_file_name = "logger.pid";

namespace {

bool begins_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool exists(const upath& p) {
    struct stat st;
    return ::lstat(p.native().c_str(), &st) == 0;
}

// A folder the settings name, taken inside the root unless absolute.
upath in_root(const upath& root, const std::u16string& folder) {
    const upath named(folder);
    return named.is_absolute() ? named : root / folder;
}

}  // namespace

std::string worker_pid_file_name(unsigned index) { return "worker_" + std::to_string(index) + ".pid"; }

std::string pid_file_role(const std::string& file_name) {
    if (begins_with(file_name, "worker_")) return "worker";
    if (begins_with(file_name, "logger")) return "logger";
    return {};
}

const char* process_name_of(const std::string& role) {
    if (role == "master") return master_process_name;
    if (role == "worker") return worker_process_name;
    return logger_process_name;
}

std::string role_of_process(const std::string& process_name) {
    if (process_name == master_process_name) return "master";
    if (process_name == worker_process_name) return "worker";
    if (process_name == logger_process_name) return "logger";
    return {};
}

std::string socket_file_prefix(long master_pid) {
    return "vornell-tav-local-socket." + std::to_string(master_pid) + ".";
}

long socket_file_master(const std::string& file_name) {
    const std::string head = socket_file_prefix(0).substr(0, socket_file_prefix(0).size() - 2);
    if (file_name.compare(0, head.size(), head) != 0) return 0;
    const auto dot = file_name.find('.', head.size());
    if (dot == std::string::npos || dot == head.size() || dot - head.size() > 10) return 0;
    const std::string digits = file_name.substr(head.size(), dot - head.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits[0] == '0') return 0;
    const long pid = std::stol(digits);
    return socket_file_prefix(pid) == file_name.substr(0, dot + 1) ? pid : 0;
}

run_places run_places_of(const upath& root, const ServerSettings& settings) {
    run_places p;
    p.root = root;
    // The records are the settings library's: their names lie in the
    // settings' own root, which is the instance root once loaded.
    ServerSettings placed = settings;
    placed.set_root(root);
    p.control_endpoint_file = placed.control_endpoint_path();
    p.master_pid_file = placed.master_pid_path();
    p.start_record_file = root / i18n::utf8_to_ustring(start_record_name);
    p.pid_folder_default = !settings.pid_root() || settings.pid_root()->empty();
    p.pid_folder = p.pid_folder_default ? root / i18n::utf8_to_ustring(default_pid_folder)
                                        : in_root(root, settings.pid_root()->ustring());
    p.socket_folder_default = !settings.socket_root() || settings.socket_root()->empty();
    p.socket_folder = p.socket_folder_default ? root / i18n::utf8_to_ustring(default_socket_folder)
                                              : in_root(root, *settings.socket_root());
    p.log_folder_default = !settings.log_root() || settings.log_root()->empty();
    p.log_folder = p.log_folder_default ? root / i18n::utf8_to_ustring(default_log_folder)
                                        : in_root(root, *settings.log_root());
    p.log_file = p.log_folder / i18n::utf8_to_ustring(log_file_name);
    return p;
}

std::vector<run_file> socket_files_of(const run_places& places, long master_pid) {
    std::vector<run_file> files;
    const std::string prefix = socket_file_prefix(master_pid);
    // A link at the folder's name is not followed: a purge removes files of
    // this instance only, never in a folder that a link points to.
    walk_entry_names(places.socket_folder, [&](const char* name) {
        if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) return;
        files.push_back({places.socket_folder / i18n::native_filesystem_to_ustring(name), "socket file"});
    }, util::filesystem::link_policy::refuse);
    return files;
}

std::vector<run_file> run_files(const run_places& places, const std::vector<long>& masters) {
    std::vector<run_file> files;
    for (const long master : masters) {
        try {
            for (auto& f : socket_files_of(places, master)) files.push_back(std::move(f));
        } catch (const std::exception&) {
            // A socket folder that cannot be listed names no socket file.
        }
    }
    if (exists(places.control_endpoint_file)) files.push_back({places.control_endpoint_file, "control endpoint record"});
    if (exists(places.master_pid_file)) files.push_back({places.master_pid_file, "master PID record"});
    if (exists(places.start_record_file)) files.push_back({places.start_record_file, "start record"});
    return files;
}

}  // namespace instance
}  // namespace tav
