// Acting as the owner of an instance. A program run as root on an instance
// that belongs to another user (a service user) must not bring root's
// privileges to what that user controls: the configured server program,
// the log file, the PID and log folders may all be the owner's choice, and
// links among them could point anywhere. So a program that acts on one
// instance takes the owner's identity (supplementary groups, group, user)
// for good before it reads or writes anything of the instance: whatever it
// does then, and whatever it starts, can reach only what the owner may
// reach, and everything it creates belongs to the owner. A root-owned
// instance stays root's, and a caller other than root keeps its identity.
//
// Thread rules: act_as_owner changes the identity of the whole process and
// cannot be undone. Call it before any other thread exists (the system's
// calls change every thread, but a thread busy with something else would
// finish it under one identity and go on under the other). owner_of keeps no
// state and may be called from any thread.
#ifndef TAV_INSTANCE_OWNER_HPP
#define TAV_INSTANCE_OWNER_HPP

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <tav/instance/export.hpp>
#include <tav/instance/instance_root.hpp>
#include <tav/util/upath.hpp>

namespace tav {
namespace instance {

// The identity a program acts with on an instance.
struct owner_identity {
    // Whether it is the instance owner's instead of the caller's: true when
    // the caller's effective UID is 0 and the instance root belongs to
    // another user.
    bool changed = false;
    // The user ID and the (primary) group ID acted with.
    uid_t uid = 0;
    gid_t gid = 0;
    // The user's name from the password database; empty when the UID has
    // no entry there.
    std::string user;
};

// Thrown when the owner's identity cannot be taken, or was taken but root's
// could be had back; what() says what failed and what to do, and code()
// holds the system's error.
class TAV_INSTANCE_API owner_identity_error : public std::system_error {
public:
    owner_identity_error(int error, const std::string& what);
    const char* what() const noexcept override;

private:
    std::runtime_error message_;  // copied without throwing
};

// Tells which identity act_as_owner(root) takes, without taking it: the
// owner of the folder `root` (a link there followed) with the primary group
// of the user's password entry (the folder's group when there is none) when
// the caller's effective UID is 0 and the owner is not root; otherwise the
// caller's own effective IDs, also when `root` does not exist yet. Throws
// owner_identity_error when root's caller cannot examine `root` for another
// reason.
TAV_INSTANCE_API owner_identity owner_of(const util::upath& root);

// Takes the identity owner_of(root) names when it differs from the
// caller's: the supplementary groups of the user (those of the password
// entry's name, or only the group when the UID has no entry), then the
// group, then the user as real, effective and saved IDs. It then checks
// that every user and group ID is the owner's and that root's cannot be
// had back, and returns the identity. Throws owner_identity_error when a
// step or the check fails; the process must then act on nothing of the
// instance.
TAV_INSTANCE_API owner_identity act_as_owner(const util::upath& root);

// Tells which identity act_as_owner(root) takes, from fstat of the opened
// root's descriptor: the folder's owner with the primary group of the
// user's password entry (the folder's group when there is none) when the
// caller's effective UID is 0 and the owner is not root; otherwise the
// caller's own effective IDs. Throws owner_identity_error when the owner is
// not root but the identity would hold group 0 (a UID without a password
// entry whose folder belongs to group 0, or an entry whose group is 0): no
// server of another user runs with root's group.
TAV_INSTANCE_API owner_identity owner_of(const instance_root& root);

// Takes `id`, the identity owner_of(root) told (in this process or in the
// one that forked it), as act_as_owner does, and refuses any supplementary
// group 0 it would bring. When the caller was root, it then checks, with the
// new identity, that root.path() still leads to the opened folder and that
// no user other than root and the one acted as may change a name on that
// path (instance_root::path_refusal), so that what is later reached by that
// path is the folder decided on. Throws owner_identity_error when a step or
// a check fails; the process must then act on nothing of the instance.
TAV_INSTANCE_API owner_identity act_as(const owner_identity& id, const instance_root& root);

// act_as(owner_of(root), root).
TAV_INSTANCE_API owner_identity act_as_owner(const instance_root& root);

// The environment ("NAME=VALUE" entries) of a program started for `id`
// when root acts for another user (id.changed): PATH, LANG, LC_* and TZ
// from `caller` (the caller's environment, null-terminated), HOME, USER,
// LOGNAME and SHELL from the user's password entry (none of these four for
// a UID without one), and nothing else of the caller's. Otherwise, when the
// caller acts for itself, `caller` as it is.
TAV_INSTANCE_API std::vector<std::string> owner_environment(const owner_identity& id, const char* const* caller);

// The file mode creation mask a server started by root for another user
// gets: 0027, so that what it creates is neither world-readable nor
// group-writable whatever root's own mask is.
constexpr mode_t server_umask = 027;

}  // namespace instance
}  // namespace tav

#endif
