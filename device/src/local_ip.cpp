/*
 * Finds the host's IPv4 address on an interface that has a default route, and the index of the
 * first IPv4 interface that is up, can broadcast and is not loopback. local_ipv4 reads the kernel
 * routing table as text and hands it to default_route_interfaces, which collects the names of
 * interfaces with an up default route. It then walks the getifaddrs list and returns the first
 * IPv4 address whose interface name is in that set. first_broadcast_interface walks the same kind
 * of list on its own.
 */
#include "cirrolux/device/local_ip.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

#include <fstream>
#include <sstream>
#include <string>

namespace cirrolux::device {

std::set<std::string> default_route_interfaces(std::string_view text) {
  std::set<std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  // The first line is the column header, so it is read and discarded before parsing.
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags;
    // Lines with fewer than four fields are skipped.
    if (!(fields >> iface >> destination >> gateway >> flags)) continue;
    unsigned long f = 0;
    try {
      // The flags column is hex; for example "0003" gives 3, and 3 & RTF_UP is non-zero, so the
      // route counts as up.
      f = std::stoul(flags, nullptr, 16);
    } catch (...) {
      continue;
    }
    // A default route has the all-zero destination, written as eight hex digits.
    if (destination == "00000000" && (f & RTF_UP)) out.insert(iface);
  }
  return out;
}

std::optional<boost::asio::ip::address_v4> local_ipv4() {
  std::ifstream f("/proc/net/route");
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  const auto routed = default_route_interfaces(ss.str());
  if (routed.empty()) return std::nullopt;

  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<boost::asio::ip::address_v4> found;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    if (!routed.count(a->ifa_name)) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    // s_addr is in network byte order, and ntohl turns it into the host-order integer that
    // address_v4 takes.
    found = boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
  }
  freeifaddrs(list);
  return found;
}

std::optional<unsigned> first_broadcast_interface() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<unsigned> found;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    if (!(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_BROADCAST) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    // An address label ("eth0:1") names its interface before the colon.
    std::string name = a->ifa_name;
    name = name.substr(0, name.find(':'));
    // if_nametoindex returns 0 for an unknown name, so such entries leave `found` empty and the
    // loop goes on.
    if (const unsigned index = if_nametoindex(name.c_str())) found = index;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace cirrolux::device
