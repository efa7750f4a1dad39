// The user and group databases: names and primary groups of numeric IDs.
// An entry cannot change within one run of a tool, so each is looked up
// once per process and kept; every lookup grows its buffer and asks again
// while the system says the buffer is too small (ERANGE).
//
// Thread rules: may be called from any thread; the kept entries are
// guarded by a lock of their own.
#ifndef TAV_UTIL_ACCOUNTS_HPP
#define TAV_UTIL_ACCOUNTS_HPP

#include <sys/types.h>

#include <cstddef>
#include <string>

#include <boost/optional.hpp>

#include <tav/util/export.hpp>

namespace tav {
namespace util {
namespace accounts {

// One entry of the user database.
struct user_entry {
    std::string name;  // the login name
    gid_t gid = 0;     // the primary group
};

// The user database's entry for `uid`, looked up once per process; none
// when there is no entry or the database cannot be read.
TAV_UTIL_API boost::optional<user_entry> user_by_uid(uid_t uid);

// The name of `uid`, or an empty text when it has none.
TAV_UTIL_API std::string user_name(uid_t uid);

// The name of the group `gid`, looked up once per process, or an empty text
// when it has none.
TAV_UTIL_API std::string group_name(gid_t gid);

// The user database's entry for `uid`, looked up now and not kept, starting
// with a buffer of `first_buffer` bytes (grown while the system calls it
// too small); for callers that must see the database as it is now.
TAV_UTIL_API boost::optional<user_entry> look_up_user(uid_t uid, std::size_t first_buffer);

}  // namespace accounts
}  // namespace util
}  // namespace tav

#endif
