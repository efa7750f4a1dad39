// upath: a file-system path held as UTF-16 text, with the native narrow
// form that the operating system is given, and the few file facilities
// that the instance library needs (existence, removal, listing, streams).
//
// Thread rules: a upath is a value; distinct objects may be used from any
// threads. The file facilities act on the file system as it is at the call.
#ifndef TAV_UTIL_UPATH_HPP
#define TAV_UTIL_UPATH_HPP

#include <fstream>
#include <string>
#include <vector>

#include <tav/util/export.hpp>

namespace tav {
namespace util {

class TAV_UTIL_API upath {
public:
    // An empty path.
    upath() = default;

    // A path made from UTF-16 text, kept as given.
    explicit upath(std::u16string text);

    // A path made from a native narrow file name, as the system spells it.
    explicit upath(const std::string& native);

    // The path as UTF-16 text.
    const std::u16string& ustring() const { return text_; }

    // The native narrow form, with which files are opened and locked.
    std::string native() const;

    // The path as UTF-8 text, for messages.
    std::string utf8() const;

    // Whether the path holds no text.
    bool empty() const { return text_.empty(); }

    // The last component (the text after the last '/'), or the whole text.
    std::u16string filename() const;

    // Whether the path begins with '/'.
    bool is_absolute() const { return !text_.empty() && text_.front() == u'/'; }

    friend bool operator==(const upath& a, const upath& b) { return a.text_ == b.text_; }
    friend bool operator!=(const upath& a, const upath& b) { return a.text_ != b.text_; }
    friend bool operator<(const upath& a, const upath& b) { return a.text_ < b.text_; }

private:
    std::u16string text_;
};

// The path of `name` directly inside the folder `dir` (one '/' between).
TAV_UTIL_API upath operator/(const upath& dir, const std::u16string& name);

// A narrow input file stream opened on the path; a failure to open shows
// only as a failed stream.
TAV_UTIL_API std::ifstream open_ifstream(const upath& path,
                                         std::ios_base::openmode mode = std::ios_base::in);

// A narrow output file stream opened on the path, creating or truncating.
TAV_UTIL_API std::ofstream open_ofstream(const upath& path,
                                         std::ios_base::openmode mode = std::ios_base::out |
                                                                        std::ios_base::trunc);

// One entry of a folder listing.
struct dir_entry {
    std::u16string name;  // the entry's file name
    upath path;           // the folder joined with the name
};

}  // namespace util
}  // namespace tav

#endif
