// This host's signature, asked of the system once per process: the host
// name and hardware addresses do not change within a tool's run, and each
// root a tool looks at would otherwise ask again (a name query and a walk
// of the network interfaces).
//
// Thread rules: may be called from any thread.
#ifndef TAV_INSTANCE_HOST_SIGNATURE_CACHE_HPP
#define TAV_INSTANCE_HOST_SIGNATURE_CACHE_HPP

#include <string>

namespace tav {
namespace instance {
namespace detail {

// util::sysdep::host_signature(), from its first success on; a failure is
// not kept, and throws as that function does.
std::string this_host_signature();

}  // namespace detail
}  // namespace instance
}  // namespace tav

#endif
