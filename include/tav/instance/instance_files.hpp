// Readers of an instance's identity files: the format version (.zel_version)
// and the UUID (uuid, created on first use; .zel_uuid of older instances).
//
// Errors: the readers return a code of the instance error category
// (error_code.hpp) with an explanation on the caller's stream, and throw
// nothing for a missing or malformed file.
//
// Thread rules: the readers keep no state; calls for the same or different
// roots may run on several threads, each with its own message stream.
#ifndef TAV_INSTANCE_INSTANCE_FILES_HPP
#define TAV_INSTANCE_INSTANCE_FILES_HPP

#include <ostream>

#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>

#include <tav/instance/export.hpp>
#include <tav/instance/types.hpp>

namespace tav {
namespace instance {

// Reads the instance's UUID into `uuid`. When the uuid file cannot be opened
// and `create` is set, carries over the UUID of the legacy file or makes a
// new random one, stores it in the uuid file when it can, and returns it.
// Returns error_code::success(), error_code::instance_uuid_format_error()
// (a uuid file that holds no UUID; `uuid` untouched) or the generic
// no_such_file_or_directory (no uuid file and `create` not set). Writes
// nothing to `out`.
TAV_INSTANCE_API boost::system::error_code get_instance_uuid(const upath& root,
                                                             boost::uuids::uuid& uuid,
                                                             std::ostream& out, bool create);

// Reads the instance's format version from the first line of .zel_version.
// Returns a code of the instance category; on failure writes one sentence
// (no line feed) to `out` and leaves `version` untouched.
TAV_INSTANCE_API boost::system::error_code read_instance_version(const upath& root,
                                                                 VersionNumber& version,
                                                                 std::ostream& out);

}  // namespace instance
}  // namespace tav

#endif
