// The exact start record of a run: written once the launched master is
// known, so that later diagnoses know that master without any clock, and
// removed before a launch.
//
// Errors: each function throws std::system_error when the record cannot be
// written, examined or removed.
//
// Thread rules: no state; any thread, but only one launch of an instance
// at a time (the exclusive lock) writes or removes its record.
#ifndef TAV_INSTANCE_START_RECORD_HPP
#define TAV_INSTANCE_START_RECORD_HPP

#include <tav/instance/export.hpp>
#include <tav/instance/types.hpp>

namespace tav {
namespace instance {

// Writes the exact start record of the run for the master `pid`, which the
// master PID record of the instance at `root` must name: this boot, the
// master's start in clock ticks since boot, the identity (device and inode)
// of the root folder and the size and modification time of that record
// file, so that later diagnoses know the master without any clock, and a
// copy of the instance or a record written anew finds no start record.
// Throws std::system_error when the record names another process, the
// process is gone or the file cannot be written.
TAV_INSTANCE_API void record_master_start(const upath& root, long pid);

// Removes the start record of the instance at `root` before a launch: one
// left by a run that ended without the tools describes no process of the
// new run. A regular file or a link (the link itself) is removed and true
// returned; false when there is none; anything else at the name is kept and
// std::system_error thrown, as it is when the removal fails.
TAV_INSTANCE_API bool remove_start_record(const upath& root);

}  // namespace instance
}  // namespace tav

#endif
