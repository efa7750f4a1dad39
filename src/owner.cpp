// Taking the identity of an instance's owner, and checking that it took.
#include <tav/instance/owner.hpp>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tav {
namespace instance {

namespace {

// The password entry of `uid`: false when there is none (or the database
// cannot be read, which counts the same: the user then has no name).
bool password_entry(uid_t uid, std::string& name, gid_t& gid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
    for (;;) {
        struct passwd entry;
        struct passwd* found = nullptr;
        const int err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (err == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err != 0 || found == nullptr) return false;
        name = entry.pw_name;
        gid = entry.pw_gid;
        return true;
    }
}

// "user NAME (uid U, gid G)", or "uid U (gid G)" for a user without a name.
std::string who(const owner_identity& id) {
    const std::string uid = "uid " + std::to_string(id.uid), gid = "gid " + std::to_string(id.gid);
    return id.user.empty() ? uid + " (" + gid + ")" : "user " + id.user + " (" + uid + ", " + gid + ")";
}

const char* const remedy =
    "Run the tool as that user, or as a root that may change its identity (with the setuid and setgid "
    "capabilities and no secure bits that keep them).";

[[noreturn]] void fail(int err, const owner_identity& id, const util::upath& root, const std::string& why) {
    throw owner_identity_error(err, "cannot act as " + who(id) + ", the owner of " + root.utf8() + ": " + why +
                                        ". " + remedy);
}

[[noreturn]] void step_failed(int err, const owner_identity& id, const util::upath& root, const char* step) {
    fail(err, id, root, std::string(step) + " failed (" + std::strerror(err) + ")");
}

}  // namespace

owner_identity_error::owner_identity_error(int error, const std::string& what)
    : std::system_error(error, std::generic_category(), what), message_(what) {}

const char* owner_identity_error::what() const noexcept { return message_.what(); }

owner_identity owner_of(const util::upath& root) {
    owner_identity id;
    id.uid = ::geteuid();
    id.gid = ::getegid();
    if (id.uid != 0) return id;
    struct stat st;
    if (::stat(root.native().c_str(), &st) != 0) {
        const int err = errno;
        // A root that is not there yet (a new instance) is made by the
        // caller; the tool reports a missing root in its own words.
        if (err == ENOENT || err == ENOTDIR) return id;
        throw owner_identity_error(err, "cannot examine " + root.utf8() + " to find its owner: " +
                                            std::strerror(err) + ". Check the instance root.");
    }
    if (st.st_uid == 0) return id;
    id.changed = true;
    id.uid = st.st_uid;
    id.gid = st.st_gid;
    if (!password_entry(st.st_uid, id.user, id.gid)) {
        id.user.clear();
        id.gid = st.st_gid;
    }
    return id;
}

owner_identity act_as_owner(const util::upath& root) {
    const owner_identity id = owner_of(root);
    if (!id.changed) return id;

    // Groups first: once the user ID is given up, they can no longer be set.
    if (!id.user.empty() ? ::initgroups(id.user.c_str(), id.gid) != 0 : ::setgroups(1, &id.gid) != 0) {
        step_failed(errno, id, root, id.user.empty() ? "setgroups" : "initgroups");
    }
    if (::setresgid(id.gid, id.gid, id.gid) != 0) step_failed(errno, id, root, "setresgid");
    if (::setresuid(id.uid, id.uid, id.uid) != 0) step_failed(errno, id, root, "setresuid");

    // The system might have kept privileges (a process whose capabilities
    // survive a change of user): the identity counts only once every ID is
    // the owner's and root's cannot be had back.
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (::getresuid(&ruid, &euid, &suid) != 0) step_failed(errno, id, root, "getresuid");
    if (::getresgid(&rgid, &egid, &sgid) != 0) step_failed(errno, id, root, "getresgid");
    if (ruid != id.uid || euid != id.uid || suid != id.uid || rgid != id.gid || egid != id.gid ||
        sgid != id.gid) {
        fail(EPERM, id, root, "the user and group IDs are not all the owner's after the change");
    }
    if (::setresuid(0, 0, 0) == 0 || ::setuid(0) == 0) {
        fail(EPERM, id, root, "root's user ID could be had back after the change (the process kept its "
                              "privileges)");
    }
    return id;
}

}  // namespace instance
}  // namespace tav
