// The legacy main configuration's reader behind load_settings (declared in
// the public settings header, which this one includes).
//
// Thread rules: no state is kept between calls.
#ifndef TAV_INSTANCE_SRC_LOAD_SETTINGS_HPP
#define TAV_INSTANCE_SRC_LOAD_SETTINGS_HPP

#include <deque>
#include <istream>
#include <ostream>
#include <string>

#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include <tav/instance/settings.hpp>
#include <tav/instance/types.hpp>

namespace tav {
namespace instance {

// Receives the key and the (possibly empty) value of one legacy entry; both
// are handed over, so a handler may keep them without copying.
typedef boost::function<void(std::u16string key, std::u16string value)> entry_handler;
// Receives the text of one comment line.
typedef boost::function<void(const std::string& text)> comment_handler;
// Turns an argument list into settings; returns parse_settings's code.
typedef boost::function<boost::system::error_code(const std::deque<std::u16string>&)> parse_step;

// Reads the legacy main configuration into an argument list and returns
// what `parse` makes of it.
boost::system::error_code read_legacy_main_config(const upath& root, const parse_step& parse);

// As load_settings, for an instance whose format version the caller has
// read already (from its .zel_version): the main configuration only.
boost::system::error_code load_settings_of_version(const upath& root, const VersionNumber& version,
                                                   ServerSettings& settings, std::ostream& out);

// The legacy line reader: calls `entry` for each entry line and `comment`
// for each comment line of `in`.
void read_config_lines(std::istream& in, const entry_handler& entry, const comment_handler& comment);

}  // namespace instance
}  // namespace tav

#endif
