// The names of a folder's entries, read from the folder listing alone (no
// look at each entry), for the recovery operations that walk the socket and
// PID folders.
//
// Thread rules: no state; each call lists the folder as it is then.
#ifndef TAV_INSTANCE_SRC_ENTRY_NAMES_HPP
#define TAV_INSTANCE_SRC_ENTRY_NAMES_HPP

#include <string>
#include <system_error>
#include <vector>

#include <tav/instance/types.hpp>
#include <tav/util/filesystem.hpp>

namespace tav {
namespace instance {

// The file names of the entries of `dir` for which `keep(name)` is true, in
// listing order. They are collected before the caller acts on any of them,
// so that removing entries cannot disturb the walk. A folder that is not
// there has no entries; any other failure to list it throws
// std::system_error.
template <class Keep>
std::vector<std::string> entry_names(const upath& dir, Keep keep) {
    std::vector<std::string> names;
    try {
        util::filesystem::for_each_entry(dir, [&](const char* name) {
            if (keep(name)) names.emplace_back(name);
            return true;
        });
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::no_such_file_or_directory) throw;
    }
    return names;
}

}  // namespace instance
}  // namespace tav

#endif
