// The layout of a server's run in an instance: where the instance's settings
// put its records, PID files, socket files and log, what its processes and
// their PID files are called, and which files make up one run. The library,
// the tools and the stand-in server all take these places and names from
// here.
//
// Errors: the names and places are plain values; listing a socket folder
// throws std::system_error naming the folder.
//
// Thread rules: constants and functions that keep no state; any thread may
// call them at any time.
#ifndef TAV_INSTANCE_RUN_LAYOUT_HPP
#define TAV_INSTANCE_RUN_LAYOUT_HPP

#include <string>
#include <vector>

#include <tav/instance/export.hpp>
#include <tav/instance/types.hpp>

namespace tav {
namespace instance {

// The name the server's master process bears: "zel_master_app".
TAV_INSTANCE_API extern const char* const master_process_name;

// The name each worker process bears: "zel_worker_app".
TAV_INSTANCE_API extern const char* const worker_process_name;

// The name the log rotation process bears: "zel_rotatelogs".
TAV_INSTANCE_API extern const char* const logger_process_name;

// The PID folder inside the root when the settings name none: "run".
TAV_INSTANCE_API extern const char* const default_pid_folder;

// The socket folder inside the root when the settings name none: ".zel_socket".
TAV_INSTANCE_API extern const char* const default_socket_folder;

// The log folder inside the root when the settings name none: "logs".
TAV_INSTANCE_API extern const char* const default_log_folder;

// The name of the master's log file in the log folder: "zel_master_app.log".
TAV_INSTANCE_API extern const char* const log_file_name;

// The name of the exact start record in the instance root: ".zel_master_start".
TAV_INSTANCE_API extern const char* const start_record_name;

// The name of the log rotation process's PID file in the PID folder: "logger.pid".
TAV_INSTANCE_API extern const char* const logger_pid_file_name;

// The name of the PID file of worker `index` in the PID folder: "worker_N.pid".
TAV_INSTANCE_API std::string worker_pid_file_name(unsigned index);

// The role a file in the PID folder names by its name: "worker" for a name
// that begins with "worker_", "logger" for one that begins with "logger",
// and the empty text for any other name.
TAV_INSTANCE_API std::string pid_file_role(const std::string& file_name);

// The process name of a role ("master", "worker" or "logger"); the logger's
// for any other text.
TAV_INSTANCE_API const char* process_name_of(const std::string& role);

// The role of a process name: "master", "worker" or "logger" for the three
// names above, the empty text for any other.
TAV_INSTANCE_API std::string role_of_process(const std::string& process_name);

// The beginning of the names of the local socket files of the master
// `master_pid`: "vornell-tav-local-socket.", the ID in decimal and a dot.
TAV_INSTANCE_API std::string socket_file_prefix(long master_pid);

// The master's process ID that the name of a local socket file holds (the
// name begins with socket_file_prefix() of it), 0 for a name that is none.
TAV_INSTANCE_API long socket_file_master(const std::string& file_name);

// Where one instance's run lives, as its settings place it.
struct run_places {
    upath root;                   // the instance root, as given
    upath control_endpoint_file;  // the control endpoint record
    upath master_pid_file;        // the master PID record
    upath start_record_file;      // the exact start record
    upath pid_folder;             // where the worker and logger PID files are
    upath socket_folder;          // where the master's local socket files are
    upath log_folder;             // where the master's log file is
    upath log_file;               // the master's log file
    bool pid_folder_default = true;     // the settings name no PID folder
    bool socket_folder_default = true;  // the settings name no socket folder
    bool log_folder_default = true;     // the settings name no log folder
};

// The places of the run of the instance at `root` with `settings`: a folder
// the settings name is taken inside the root unless it is absolute, and a
// folder they do not name is the default inside the root.
TAV_INSTANCE_API run_places run_places_of(const upath& root, const ServerSettings& settings);

// A file of the server's run that a purge deletes.
struct run_file {
    upath path;        // the file
    std::string what;  // what it is ("master PID record", "socket file", ...)
};

// The local socket files of the master `master_pid` in the socket folder of
// `places`, in listing order. A missing folder holds none; a folder that
// cannot be listed, or a link at its name (never followed), throws
// std::system_error naming it.
TAV_INSTANCE_API std::vector<run_file> socket_files_of(const run_places& places, long master_pid);

// The files of a run that are there: the socket files of each master in
// `masters` (none from a socket folder that cannot be listed), then the
// control endpoint record, the master PID record and the start record.
TAV_INSTANCE_API std::vector<run_file> run_files(const run_places& places, const std::vector<long>& masters);

}  // namespace instance
}  // namespace tav

#endif
