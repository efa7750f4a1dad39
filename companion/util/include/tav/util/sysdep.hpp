// Host facilities: the local hardware (MAC) addresses.
//
// Thread rules: may be called from any thread.
#ifndef TAV_UTIL_SYSDEP_HPP
#define TAV_UTIL_SYSDEP_HPP

#include <string>

#include <boost/array.hpp>
#include <boost/function.hpp>

#include <tav/util/export.hpp>

namespace tav {
namespace util {
namespace sysdep {

// Calls `fn` once per local network interface that has a six-byte hardware
// address other than all zeros, in ascending order of interface name, so
// that the same machine reports the same sequence on every call.
// Exceptions from `fn` propagate; a failure to enumerate throws
// std::system_error.
TAV_UTIL_API void for_each_local_mac_address(
    const boost::function<void(const boost::array<unsigned char, 6>&)>& fn);

// The host signature of this machine, as the server writes it to the
// last-started file of an instance: "host: " and the host name, "arch: korv64",
// then "mac: " and each hardware address (two lower-case hex digits per byte,
// separated by colons) in the order above, each line ended by a line feed.
// Throws boost::system::system_error when the host name cannot be read.
TAV_UTIL_API std::string host_signature();

}  // namespace sysdep
}  // namespace util
}  // namespace tav

#endif
