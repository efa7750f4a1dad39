// Loading the settings of an instance from its main configuration, in the
// legacy line format (format versions below 2.0) or in XML, as the library
// loads them itself; for a program that serves an instance and must place
// its run where the library looks for it.
//
// Errors: load_settings returns the code of the reader that failed, with an
// explanation on the caller's stream; only the XML reader's
// main_config_error is thrown.
//
// Thread rules: no state is kept between calls; calls for the same or
// different roots may run on several threads, each with its own stream.
#ifndef TAV_INSTANCE_SETTINGS_HPP
#define TAV_INSTANCE_SETTINGS_HPP

#include <ostream>

#include <boost/system/error_code.hpp>

#include <tav/instance/export.hpp>
#include <tav/instance/types.hpp>

namespace tav {
namespace instance {

// Fills `settings` from the main configuration of the instance at `root`.
// Returns the version reader's or the settings parser's code, with the
// explanation written to `out`; lets the XML reader's main_config_error (a
// std::runtime_error) through.
TAV_INSTANCE_API boost::system::error_code load_settings(const upath& root, ServerSettings& settings,
                                                         std::ostream& out);

}  // namespace instance
}  // namespace tav

#endif
