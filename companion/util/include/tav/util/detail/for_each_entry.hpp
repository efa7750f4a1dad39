// Inline implementation of filesystem::for_each_entry over readdir(3).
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
    // blocking the open, and fdopendir then refuses what is no folder.
    const bool refuse = links == link_policy::refuse;
    const int flags = O_RDONLY | O_CLOEXEC | (refuse ? O_NOFOLLOW | O_NONBLOCK : O_DIRECTORY);
    unique_fd fd(::open(dir.native().c_str(), flags));
    const unique_dir stream(fd ? ::fdopendir(fd.get()) : nullptr);
    if (!stream) {
        const int err = errno;
        throw std::system_error(err, std::generic_category(),
                                "cannot list folder \"" + dir.utf8() + "\"" +
                                    (refuse && err == ELOOP ? " (a symbolic link, not followed)" : ""));
    }
    fd.release();  // the stream's now
    DIR* const d = stream.get();
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) {
                throw std::system_error(errno, std::generic_category(),
                                        "cannot list folder \"" + dir.utf8() + "\"");
            }
            return;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (!visit(static_cast<const char*>(e->d_name))) return;
    }
}

}  // namespace filesystem
}  // namespace util
}  // namespace tav

#endif
