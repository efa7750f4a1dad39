// Inline implementation of filesystem::for_each_entry over the system's
// folder listing (getdents64).
#ifndef TAV_UTIL_DETAIL_FOR_EACH_ENTRY_HPP
#define TAV_UTIL_DETAIL_FOR_EACH_ENTRY_HPP

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <tav/i18n/convert.hpp>
#include <tav/util/unique_fd.hpp>

namespace tav {
namespace util {
namespace filesystem {

template <class Visit>
void for_each_entry(const upath& dir, Visit&& visit, link_policy links) {
    // O_NOFOLLOW reports a link at the name as ELOOP only without
    // O_DIRECTORY (with it, ENOTDIR); O_NONBLOCK keeps a FIFO there from
    // blocking the open, and the listing then refuses what is no folder
    // (ENOTDIR). The listing is read straight into a buffer of its own:
    // a folder stream would examine the descriptor three times more.
    const bool refuse = links == link_policy::refuse;
    const int flags = O_RDONLY | O_CLOEXEC | (refuse ? O_NOFOLLOW | O_NONBLOCK : O_DIRECTORY);
    const unique_fd fd(::open(dir.native().c_str(), flags));
    const auto fail = [&](int err) {
        throw std::system_error(err, std::generic_category(),
                                "cannot list folder \"" + dir.utf8() + "\"" +
                                    (refuse && err == ELOOP ? " (a symbolic link, not followed)" : ""));
    };
    if (!fd) fail(errno);
    alignas(8) char entries[16384];
    for (;;) {
        const ssize_t got = ::getdents64(fd.get(), entries, sizeof entries);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(errno);
        if (got == 0) return;
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(entries + at);
            at += e->d_reclen;
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            if (!visit(static_cast<const char*>(e->d_name))) return;
        }
    }
}

}  // namespace filesystem
}  // namespace util
}  // namespace tav

#endif
