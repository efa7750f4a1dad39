// The records of a run as the instance's settings place them: where the
// control endpoint record, the master PID record, the PID folder and the
// socket folder are (the default places when the settings cannot be
// loaded), what the records hold, and why one that is there cannot be
// used. Reads files only: no process is judged here, so the identity rule
// can ask which processes another instance's records name.
//
// Thread rules: no state; any thread.
#ifndef TAV_INSTANCE_SRC_RUN_RECORDS_HPP
#define TAV_INSTANCE_SRC_RUN_RECORDS_HPP

#include <functional>
#include <set>
#include <string>

#include <tav/config/server_settings.hpp>
#include <tav/instance/diagnosis.hpp>
#include <tav/instance/types.hpp>

namespace tav {
namespace instance {
namespace detail {

// Loads the settings of the instance at `d.root` (the defaults, listed in
// `d.assumed`, when they cannot be loaded, with the reason in
// `d.config_error`), puts the run's places and the records' contents into
// `d`, and returns the settings used. With `version`, the instance's format
// version read already, .zel_version is not read again.
config::ServerSettings load_places(diagnosis& d, const VersionNumber* version = nullptr);

// Puts the run's places by `settings` and the records' contents into `d`;
// with `loaded`, the HTTP address of the settings too.
void place_records(diagnosis& d, const config::ServerSettings& settings, bool loaded);

// The ID in the PID file `file`: 0 when it holds none, is not a regular
// file or is a link (never read through).
long read_pid_file(const upath& file);

// The ID in the PID file `name` of the folder open at `folder`, as
// read_pid_file() reads it (its first 4096 bytes): opened relative to the
// folder without following a link or blocking, and read into a buffer of the
// stack in one read. Unless `known_regular` (the folder's listing said so),
// the open file is first asked whether it is a regular file.
long read_pid_file_at(int folder, const char* name, bool known_regular = false);

// Calls `visit(name, role, pid)` for each worker or logger PID file of the
// PID folder `folder` that holds an ID, in listing order. The folder is
// opened once (a link at its name is not followed) and each file is read
// through its descriptor. A folder that is not there or cannot be listed
// names none; what the visitor throws passes through.
void for_each_pid_file(const upath& folder,
                       const std::function<void(const char* name, const std::string& role, long pid)>& visit);

// Whether anything (a link included) is at `p`.
bool exists(const upath& p);

// The process IDs that the records of the instance at `folder` name: its
// master PID record and its worker and logger PID files (at the places its
// settings give, or the default places).
std::set<long> recorded_pids(const upath& folder);

}  // namespace detail
}  // namespace instance
}  // namespace tav

#endif
