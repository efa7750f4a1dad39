// Local hardware addresses (from the packet-family entries of getifaddrs)
// and the host signature built from them.
#include <tav/util/sysdep.hpp>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/ip/host_name.hpp>
#include <boost/format.hpp>

namespace tav {
namespace util {
namespace sysdep {
namespace {

using mac_address = boost::array<unsigned char, 6>;

// Every interface with a six-byte hardware address other than all zeros
// (the loopback interface has one of zeros), sorted by interface name so
// that the order does not depend on the kernel's listing order.
std::vector<std::pair<std::string, mac_address>> local_mac_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot list network interfaces");
    }
    struct releaser {
        ifaddrs* list;
        ~releaser() { ::freeifaddrs(list); }
    } release_on_exit{list};

    std::vector<std::pair<std::string, mac_address>> found;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET || i->ifa_name == nullptr) {
            continue;
        }
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
        if (ll->sll_halen != 6) continue;
        mac_address mac;
        std::copy(ll->sll_addr, ll->sll_addr + 6, mac.begin());
        if (std::all_of(mac.begin(), mac.end(), [](unsigned char b) { return b == 0; })) continue;
        found.emplace_back(i->ifa_name, mac);
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

void for_each_local_mac_address(const boost::function<void(const boost::array<unsigned char, 6>&)>& fn) {
    // The list is complete before the first call, so that `fn` may throw
    // without leaving the system's list behind.
    for (const auto& entry : local_mac_addresses()) fn(entry.second);
}

std::string host_signature() {
    std::string text = "host: " + boost::asio::ip::host_name() + "\n";
    text += "arch: korv64\n";
    for_each_local_mac_address([&text](const boost::array<unsigned char, 6>& m) {
        text += "mac: ";
        text += (boost::format("%1$02x:%2$02x:%3$02x:%4$02x:%5$02x:%6$02x") % unsigned(m[0]) %
                 unsigned(m[1]) % unsigned(m[2]) % unsigned(m[3]) % unsigned(m[4]) % unsigned(m[5]))
                    .str();
        text += "\n";
    });
    return text;
}

}  // namespace sysdep
}  // namespace util
}  // namespace tav
