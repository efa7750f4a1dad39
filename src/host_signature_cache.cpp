// This host's signature, kept from its first success.
#include "host_signature_cache.hpp"

#include <mutex>

#include <boost/optional.hpp>

#include <tav/util/sysdep.hpp>

namespace tav {
namespace instance {
namespace detail {

std::string this_host_signature() {
    static std::mutex lock;
    static boost::optional<std::string> kept;
    std::lock_guard<std::mutex> hold(lock);
    if (!kept) kept = util::sysdep::host_signature();
    return *kept;
}

}  // namespace detail
}  // namespace instance
}  // namespace tav
