// The library's version and build constants.
//
// Thread rules: constants; readable from any thread.
#ifndef TAV_INSTANCE_VERSION_HPP
#define TAV_INSTANCE_VERSION_HPP

#include <tav/instance/export.hpp>
#include <tav/instance/types.hpp>

namespace tav {
namespace instance {

// The version of the library's interface, 1.1.0.
TAV_INSTANCE_API VersionNumber version();

}  // namespace instance
}  // namespace tav

extern "C++" {
// The library file's path inside the product's installation folder.
extern TAV_INSTANCE_API const char* const libqozel_instance_relative_path;
// The build date, as "Mmm dd yyyy" (the day padded with a blank).
extern TAV_INSTANCE_API const char* const libqozel_instance_build_date;
// The build's version text: four decimal numbers separated by dots.
extern TAV_INSTANCE_API const char* const libqozel_instance_version;
}

#endif
