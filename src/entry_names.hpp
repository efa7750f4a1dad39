// Walks over the names of a folder's entries, read from the folder listing
// alone (no look at each entry), for the recovery operations that go
// through the socket and PID folders.
//
// Thread rules: no state; each call lists the folder as it is then.
#ifndef TAV_INSTANCE_SRC_ENTRY_NAMES_HPP
#define TAV_INSTANCE_SRC_ENTRY_NAMES_HPP

#include <string>
#include <system_error>

#include <tav/instance/types.hpp>
#include <tav/util/filesystem.hpp>

namespace tav {
namespace instance {

// Calls `visit(name)` with the file name of each entry of `dir`, in listing
// order, as the listing is read; no list of names is built. The visitor
// may remove the entry it is given (the system removes it from the listing
// without disturbing the entries still to come). A folder that is not
// there has no entries; any other failure to list it throws
// std::system_error (with link_policy::refuse, a symbolic link at the
// folder's name too), and what the visitor throws passes through.
template <class Visit>
void walk_entry_names(const upath& dir, Visit visit,
                      util::filesystem::link_policy links = util::filesystem::link_policy::follow) {
    bool visiting = false;
    try {
        util::filesystem::for_each_entry(dir, [&](const char* name) {
            visiting = true;
            visit(name);
            visiting = false;
            return true;
        }, links);
    } catch (const std::system_error& e) {
        if (visiting || e.code() != std::errc::no_such_file_or_directory) throw;
    }
}

}  // namespace instance
}  // namespace tav

#endif
