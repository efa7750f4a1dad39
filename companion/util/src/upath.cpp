// upath: UTF-16 path text with its native narrow form.
#include <tav/util/upath.hpp>

#include <tav/i18n/convert.hpp>

namespace tav {
namespace util {

upath::upath(std::u16string text) : text_(std::move(text)) {}

upath::upath(const std::string& native) : text_(i18n::native_filesystem_to_ustring(native)) {}

std::string upath::native() const { return i18n::ustring_to_native_filesystem(text_); }

std::string upath::utf8() const { return i18n::ustring_to_utf8(text_); }

// Text without a slash is returned whole, and text ending in one gives an empty name: "a/b" gives
// "b", "a/" gives "".
std::u16string upath::filename() const {
    const auto slash = text_.find_last_of(u'/');
    return slash == std::u16string::npos ? text_ : text_.substr(slash + 1);
}

// An empty dir adds no slash, so a relative name does not turn into an absolute path. Both "a" and
// "a/" joined with "b" give "a/b".
upath operator/(const upath& dir, const std::u16string& name) {
    if (dir.empty()) return upath(name);
    std::u16string text = dir.ustring();
    if (text.back() != u'/') text.push_back(u'/');
    text += name;
    return upath(std::move(text));
}

std::ifstream open_ifstream(const upath& path, std::ios_base::openmode mode) {
    return std::ifstream(path.native(), mode | std::ios_base::in);
}

// With `out` alone an existing file is emptied on opening; a mode with `app` keeps its content and
// writes at the end.
std::ofstream open_ofstream(const upath& path, std::ios_base::openmode mode) {
    return std::ofstream(path.native(), mode | std::ios_base::out);
}

}  // namespace util
}  // namespace tav
