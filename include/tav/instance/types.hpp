// The companion types that the public interface of libqozel_instance uses,
// named from tav::instance.
//
// Thread rules: see the companion headers; these are only names.
#ifndef TAV_INSTANCE_TYPES_HPP
#define TAV_INSTANCE_TYPES_HPP

#include <tav/config/server_settings.hpp>
#include <tav/util/uostream.hpp>
#include <tav/util/upath.hpp>
#include <tav/util/version_number.hpp>

namespace tav {
namespace instance {

// A file-system path held as UTF-16 text with a native narrow form.
using upath = tav::util::upath;

// The UTF-16 stream that progress lines are written to.
using uostream = tav::util::uostream;

// A version of three unsigned parts.
using VersionNumber = tav::util::VersionNumber;

// The settings record of one instance.
using ServerSettings = tav::config::ServerSettings;

}  // namespace instance
}  // namespace tav

#endif
