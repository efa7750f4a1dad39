// Files and paths of the tools: absolute paths, roots told apart by the
// folder they open, and the atomic replacement of a file.
#include "files.hpp"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <tav/instance/instance_root.hpp>
#include <tav/util/replace_file.hpp>

namespace zel {

namespace fs = std::filesystem;

std::string absolute_path(const std::string& path) {
    std::string text = fs::absolute(fs::path(path)).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::vector<std::string> distinct_roots(const std::vector<std::string>& roots) {
    std::vector<std::string> kept;
    std::set<std::string> paths;
    std::set<std::pair<dev_t, ino_t>> files;
    for (const auto& root : roots) {
        // A folder that opens is the folder the kernel finds (".." taken
        // after the links before it); another path only by its spelling,
        // the current folder prefixed.
        try {
            const tav::instance::instance_root folder{tav::util::upath(root)};
            if (!files.insert({folder.device(), folder.inode()}).second) continue;
        } catch (const std::system_error&) {
            std::string path = fs::absolute(fs::path(root)).string();
            while (path.size() > 1 && path.back() == '/') path.pop_back();
            if (!paths.insert(path).second) continue;
        }
        kept.push_back(root);
    }
    return kept;
}

namespace {

// What kind of file `mode` is, in words, for a refusal.
const char* kind_text(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a link";
    return "not a regular file";
}

}  // namespace

void write_file_atomically(const std::string& path, const std::string& text) {
    namespace ufs = tav::util::filesystem;
    ufs::replace_options options;
    options.durable = ufs::durability::file_and_folder;
    options.target = ufs::replaceable::regular_file;
    options.mode = 0644;
    options.mode_taken = ufs::mode_rule::exact;
    try {
        ufs::replace_file(tav::util::upath(path), text, options);
    } catch (const ufs::replace_file_error& e) {
        const fs::path target(path);
        const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        const std::string shown = (folder / e.temporary()).string();
        std::string doing;
        switch (e.step()) {
            case ufs::replace_step::refusing:
                throw std::runtime_error("Cannot write " + path + ": it is " + kind_text(e.found()) +
                                         ", and only a regular file is replaced; it is left as it was.");
            case ufs::replace_step::naming: doing = "it names a folder"; break;
            case ufs::replace_step::opening_folder: doing = "opening the folder " + folder.string(); break;
            case ufs::replace_step::creating: doing = "creating a temporary file in " + folder.string(); break;
            case ufs::replace_step::setting_mode: doing = "setting the mode of " + shown; break;
            case ufs::replace_step::writing: doing = "writing " + shown; break;
            case ufs::replace_step::syncing: doing = "syncing " + shown; break;
            case ufs::replace_step::closing: doing = "closing " + shown; break;
            case ufs::replace_step::renaming: doing = "renaming " + shown + " to it"; break;
        }
        throw std::runtime_error("Cannot write " + path + " (" + doing + "): " + std::strerror(e.code().value()) +
                                 "; the file is left as it was.");
    }
}

}  // namespace zel
