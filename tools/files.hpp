// Files and paths of the tools: a path made absolute, the roots of a run
// told apart by the folder they open, and the atomic replacement of a file.
//
// Thread rules: each function works on its arguments and the file system
// only; none keeps state.
#ifndef ZEL_TOOLS_FILES_HPP
#define ZEL_TOOLS_FILES_HPP

#include <string>
#include <vector>

namespace zel {

// `path` made absolute: the current folder prefixed, "." and empty parts
// removed, and no separator at the end ("A/" is "/CWD/A", "/" stays "/").
std::string absolute_path(const std::string& path);

// The roots with each one only once: two spellings of one folder (the same
// folder by the device and inode of its opened descriptor, or for a path
// that does not open the same absolute spelling) keep the first one, in the
// order given.
std::vector<std::string> distinct_roots(const std::vector<std::string>& roots);

// Replaces the file at `path` with `text` atomically, refusing anything
// but a regular file at the name: the text goes to a temporary file beside
// it (".NAME.XXXXXX", mode 0644 whatever the umask), which is synced to
// disk and renamed over `path`; the folder is synced after
// (util::filesystem::replace_file). On a failure the temporary file is
// removed, `path` is left as it was, and the std::runtime_error's text
// names the file, the step and the reason.
void write_file_atomically(const std::string& path, const std::string& text);

}  // namespace zel

#endif
