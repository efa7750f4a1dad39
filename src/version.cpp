// The library's version and the three exported build texts.
#include <tav/instance/version.hpp>

#ifndef QOZEL_INSTANCE_VERSION_TEXT
#error "QOZEL_INSTANCE_VERSION_TEXT must be set by the build"
#endif

namespace tav {
namespace instance {
namespace {
const VersionNumber library_version(1, 1, 0);
}

VersionNumber version() { return library_version; }

}  // namespace instance
}  // namespace tav

const char* const libqozel_instance_relative_path = "bin/korv64/libqozel_instance.so";
// "Mmm dd yyyy" with the day padded by a blank: eleven characters, as
// __DATE__ has it; the build gives the date of SOURCE_DATE_EPOCH when set.
#ifdef QOZEL_INSTANCE_BUILD_DATE
const char* const libqozel_instance_build_date = QOZEL_INSTANCE_BUILD_DATE;
#else
const char* const libqozel_instance_build_date = __DATE__;
#endif
const char* const libqozel_instance_version = QOZEL_INSTANCE_VERSION_TEXT;
