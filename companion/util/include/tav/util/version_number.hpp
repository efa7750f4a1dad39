// VersionNumber: an instance format or library version of three unsigned
// 32-bit parts, ordered by major, then minor, then patch.
//
// Text form: MAJOR "." MINOR [ "." PATCH ], each part one or more decimal
// digits within 0..4294967295; an absent patch is 0 ("2.0" is 2.0.0).
//
// Thread rules: a value type; no shared state.
#ifndef TAV_UTIL_VERSION_NUMBER_HPP
#define TAV_UTIL_VERSION_NUMBER_HPP

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include <tav/util/export.hpp>

namespace tav {
namespace util {

class TAV_UTIL_API VersionNumber {
public:
    // The version 0.0.0.
    VersionNumber() = default;

    // The version with the three given parts.
    VersionNumber(std::uint32_t major, std::uint32_t minor, std::uint32_t patch)
        : major_(major), minor_(minor), patch_(patch) {}

    // The version the text names; throws std::invalid_argument when the
    // whole text is not a version in the form above.
    explicit VersionNumber(const std::string& text);

    std::uint32_t major() const { return major_; }
    std::uint32_t minor() const { return minor_; }
    std::uint32_t patch() const { return patch_; }

    // The text form with all three parts, such as "2.0.0".
    std::string str() const;

    bool operator<(const VersionNumber& o) const {
        if (major_ != o.major_) return major_ < o.major_;
        if (minor_ != o.minor_) return minor_ < o.minor_;
        return patch_ < o.patch_;
    }
    bool operator==(const VersionNumber& o) const {
        return major_ == o.major_ && minor_ == o.minor_ && patch_ == o.patch_;
    }
    bool operator!=(const VersionNumber& o) const { return !(*this == o); }

private:
    std::uint32_t major_ = 0;
    std::uint32_t minor_ = 0;
    std::uint32_t patch_ = 0;
};

// Reads a version in the text form above. Leading white space is skipped
// only when the stream's skipws flag is set. On success nothing after the
// version is consumed; when the text is no version the stream's fail state
// is set and the target is unchanged.
TAV_UTIL_API std::istream& operator>>(std::istream& in, VersionNumber& v);

// Writes the three-part text form.
TAV_UTIL_API std::ostream& operator<<(std::ostream& out, const VersionNumber& v);

}  // namespace util
}  // namespace tav

#endif
