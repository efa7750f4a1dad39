// Lookups in the user and group databases, kept per process.
#include <tav/util/accounts.hpp>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

namespace tav {
namespace util {
namespace accounts {

namespace {

// The largest buffer a lookup grows to; an entry that needs more counts as
// none.
constexpr std::size_t largest_buffer = std::size_t(1) << 24;

std::size_t first_size(int which) {
    const long size = ::sysconf(which);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

// Calls `lookup(buffer, size, err)` with a buffer that doubles while the
// call says ERANGE; returns what the last call returned.
template <class Result, class Lookup>
boost::optional<Result> with_buffer(std::size_t size, Lookup lookup) {
    if (size == 0) size = 1;
    for (;;) {
        const std::unique_ptr<char[]> buffer(new char[size]);
        int err = 0;
        boost::optional<Result> result = lookup(buffer.get(), size, err);
        if (err == ERANGE && size < largest_buffer) {
            size *= 2;
            continue;
        }
        return result;
    }
}

boost::optional<std::string> look_up_group(gid_t gid) {
    return with_buffer<std::string>(first_size(_SC_GETGR_R_SIZE_MAX),
                                     [gid](char* buffer, std::size_t size, int& err) -> boost::optional<std::string> {
                                         struct group entry;
                                         struct group* found = nullptr;
                                         err = ::getgrgid_r(gid, &entry, buffer, size, &found);
                                         if (err != 0 || found == nullptr) return boost::none;
                                         return std::string(entry.gr_name);
                                     });
}

// The kept entries, with the lock that guards them.
struct kept_entries {
    std::mutex lock;
    std::map<uid_t, boost::optional<user_entry>> users;
    std::map<gid_t, boost::optional<std::string>> groups;
};

kept_entries& kept() {
    static kept_entries entries;
    return entries;
}

}  // namespace

boost::optional<user_entry> look_up_user(uid_t uid, std::size_t first_buffer) {
    return with_buffer<user_entry>(first_buffer, [uid](char* buffer, std::size_t size, int& err) -> boost::optional<user_entry> {
        struct passwd entry;
        struct passwd* found = nullptr;
        err = ::getpwuid_r(uid, &entry, buffer, size, &found);
        if (err != 0 || found == nullptr) return boost::none;
        user_entry e;
        e.name = entry.pw_name;
        e.gid = entry.pw_gid;
        return e;
    });
}

boost::optional<user_entry> user_by_uid(uid_t uid) {
    kept_entries& k = kept();
    {
        std::lock_guard<std::mutex> hold(k.lock);
        const auto it = k.users.find(uid);
        if (it != k.users.end()) return it->second;
    }
    // Looked up without the lock: the database may be slow (a directory
    // service), and two threads that look up the same entry get the same.
    const boost::optional<user_entry> entry = look_up_user(uid, first_size(_SC_GETPW_R_SIZE_MAX));
    std::lock_guard<std::mutex> hold(k.lock);
    return k.users.emplace(uid, entry).first->second;
}

std::string user_name(uid_t uid) {
    const boost::optional<user_entry> entry = user_by_uid(uid);
    return entry ? entry->name : std::string();
}

std::string group_name(gid_t gid) {
    kept_entries& k = kept();
    {
        std::lock_guard<std::mutex> hold(k.lock);
        const auto it = k.groups.find(gid);
        if (it != k.groups.end()) return it->second.value_or(std::string());
    }
    const boost::optional<std::string> name = look_up_group(gid);
    std::lock_guard<std::mutex> hold(k.lock);
    return k.groups.emplace(gid, name).first->second.value_or(std::string());
}

}  // namespace accounts
}  // namespace util
}  // namespace tav
