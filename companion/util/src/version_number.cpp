// VersionNumber text form and order.
#include <tav/util/version_number.hpp>

#include <limits>
#include <sstream>
#include <stdexcept>

namespace tav {
namespace util {
namespace {

using traits = std::istream::traits_type;

// Reads one part: one or more decimal digits within the 32-bit range. Works
// on the stream buffer so that looking at the character after the version
// neither consumes it nor fails the stream.
bool read_part(std::streambuf& sb, std::uint32_t& part) {
    std::uint64_t value = 0;
    int digits = 0;
    for (;;) {
        const auto c = sb.sgetc();
        if (traits::eq_int_type(c, traits::eof()) || c < '0' || c > '9') break;
        sb.sbumpc();
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return false;
        ++digits;
    }
    if (digits == 0) return false;
    part = static_cast<std::uint32_t>(value);
    return true;
}

}  // namespace

VersionNumber::VersionNumber(const std::string& text) {
    std::istringstream in(text);
    in >> std::noskipws;
    VersionNumber v;
    if (!(in >> v) || !in.eof()) {
        throw std::invalid_argument("not a version number: \"" + text + "\"");
    }
    *this = v;
}

std::string VersionNumber::str() const {
    return std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_);
}

std::istream& operator>>(std::istream& in, VersionNumber& v) {
    std::istream::sentry sentry(in);  // skips white space only when skipws is set
    if (!sentry) return in;
    std::streambuf& sb = *in.rdbuf();
    std::uint32_t major = 0, minor = 0, patch = 0;
    bool ok = read_part(sb, major) && traits::eq_int_type(sb.sgetc(), '.');
    if (ok) {
        sb.sbumpc();
        ok = read_part(sb, minor);
    }
    if (ok && traits::eq_int_type(sb.sgetc(), '.')) {
        sb.sbumpc();
        ok = read_part(sb, patch);
    }
    std::ios_base::iostate state = std::ios_base::goodbit;
    if (traits::eq_int_type(sb.sgetc(), traits::eof())) state |= std::ios_base::eofbit;
    if (ok) {
        v = VersionNumber(major, minor, patch);
    } else {
        state |= std::ios_base::failbit;
    }
    in.setstate(state);
    return in;
}

std::ostream& operator<<(std::ostream& out, const VersionNumber& v) { return out << v.str(); }

}  // namespace util
}  // namespace tav
