// Taking the identity of an instance's owner, and checking that it took.
#include <tav/instance/owner.hpp>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <tav/util/accounts.hpp>

namespace tav {
namespace instance {

namespace {

// The password entry of `uid`: false when there is none (or the database
// cannot be read, which counts the same: the user then has no name).
bool password_entry(uid_t uid, std::string& name, gid_t& gid) {
    const boost::optional<util::accounts::user_entry> entry = util::accounts::user_by_uid(uid);
    if (!entry) return false;
    name = entry->name;
    gid = entry->gid;
    return true;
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

namespace {

// The identity root takes on a folder with the status `st`.
owner_identity decide(const struct stat& st, const std::string& root_text) {
    owner_identity id;
    id.uid = ::geteuid();
    id.gid = ::getegid();
    if (id.uid != 0 || st.st_uid == 0) return id;
    id.changed = true;
    id.uid = st.st_uid;
    id.gid = st.st_gid;
    if (!password_entry(st.st_uid, id.user, id.gid)) {
        id.user.clear();
        id.gid = st.st_gid;
    }
    if (id.gid == 0) {
        throw owner_identity_error(
            EPERM, "refusing to act as " + who(id) + ", the owner of " + root_text + ": " +
                       (id.user.empty() ? "the user has no password entry and the folder belongs to group 0"
                                        : "the user's primary group is 0") +
                       ", and a server of a user other than root never runs with root's group. Give the "
                       "folder the owner's own group (chown UID:GID), or give the user a password entry.");
    }
    return id;
}

// Takes `id`: groups, group, user, then checks that it took.
void take(const owner_identity& id, const util::upath& root) {
    // Groups first: once the user ID is given up, they can no longer be set.
    if (!id.user.empty() ? ::initgroups(id.user.c_str(), id.gid) != 0 : ::setgroups(1, &id.gid) != 0) {
        step_failed(errno, id, root, id.user.empty() ? "setgroups" : "initgroups");
    }
    {
        std::vector<gid_t> groups(static_cast<std::size_t>(std::max(1L, ::sysconf(_SC_NGROUPS_MAX))) + 1);
        const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
        if (n < 0) step_failed(errno, id, root, "getgroups");
        for (int i = 0; i < n; ++i) {
            if (groups[static_cast<std::size_t>(i)] == 0) {
                fail(EPERM, id, root, "the user is a member of group 0, and a server of a user other than root "
                                      "never runs with root's group");
            }
        }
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
}

}  // namespace

owner_identity owner_of(const instance_root& root) {
    struct stat st;
    if (::fstat(root.fd(), &st) != 0) {
        const int err = errno;
        throw owner_identity_error(err, "cannot examine " + root.path().utf8() + " to find its owner: " +
                                            std::strerror(err) + ". Check the instance root.");
    }
    return decide(st, root.path().utf8());
}

owner_identity act_as(const owner_identity& id, const instance_root& root) {
    const bool by_root = ::geteuid() == 0;
    if (id.changed) take(id, root.path());
    if (by_root) {
        // With the identity it acts with from now on: every later look-up of
        // the path reaches this folder, or one only that identity (or root)
        // could have put there.
        const std::string refusal = root.path_refusal(id.uid);
        if (!refusal.empty()) {
            throw owner_identity_error(
                EPERM, "refusing to act on " + root.path().utf8() + " as root decided: " + refusal +
                           ". Act on an instance whose path only root and its owner may change.");
        }
    }
    return id;
}

owner_identity act_as_owner(const instance_root& root) { return act_as(owner_of(root), root); }

namespace {

// In a build under the address sanitizer, the server is built with it too,
// and its runtime's options (such as a leak check turned off where a system
// call filter forbids ptrace) belong to the build, not to root's world.
bool sanitizer_option(const std::string& name) {
#if defined(__SANITIZE_ADDRESS__)
    return name == "ASAN_OPTIONS" || name == "LSAN_OPTIONS" || name == "UBSAN_OPTIONS";
#else
    (void)name;
    return false;
#endif
}

}  // namespace

std::vector<std::string> owner_environment(const owner_identity& id, const char* const* caller) {
    std::vector<std::string> env;
    if (!id.changed) {
        for (const char* const* e = caller; e && *e; ++e) env.emplace_back(*e);
        return env;
    }
    for (const char* const* e = caller; e && *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "PATH" || name == "LANG" || name == "TZ" || name.compare(0, 3, "LC_") == 0 ||
            sanitizer_option(name)) {
            env.push_back(entry);
        }
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
    struct passwd entry;
    struct passwd* found = nullptr;
    while (::getpwuid_r(id.uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found != nullptr) {
        env.push_back(std::string("HOME=") + entry.pw_dir);
        env.push_back(std::string("USER=") + entry.pw_name);
        env.push_back(std::string("LOGNAME=") + entry.pw_name);
        env.push_back(std::string("SHELL=") + (entry.pw_shell && *entry.pw_shell ? entry.pw_shell : "/bin/sh"));
    }
    return env;
}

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
    return decide(st, root.utf8());
}

owner_identity act_as_owner(const util::upath& root) {
    const owner_identity id = owner_of(root);
    if (id.changed) take(id, root);
    return id;
}

}  // namespace instance
}  // namespace tav
