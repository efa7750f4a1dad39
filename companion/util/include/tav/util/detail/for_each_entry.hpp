// Inline implementation of filesystem::for_each_entry over readdir(3).
#ifndef TAV_UTIL_DETAIL_FOR_EACH_ENTRY_HPP
#define TAV_UTIL_DETAIL_FOR_EACH_ENTRY_HPP

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <tav/i18n/convert.hpp>

namespace tav {
namespace util {
namespace filesystem {

template <class Visit>
void for_each_entry(const upath& dir, Visit&& visit) {
    DIR* d = ::opendir(dir.native().c_str());
    if (d == nullptr) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot list folder \"" + dir.utf8() + "\"");
    }
    struct closer {
        DIR* d;
        ~closer() { ::closedir(d); }
    } close_on_exit{d};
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
