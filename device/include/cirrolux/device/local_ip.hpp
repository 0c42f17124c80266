#pragma once
// The machine's local IPv4 address: the first IPv4 address of the first
// adapter (in the system's order) that carries an IPv4 default route.
#include <boost/asio/ip/address_v4.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace cirrolux::device {

std::optional<boost::asio::ip::address_v4> local_ipv4();

// The index of the first interface (in the system's order) that is up, can
// broadcast, is not loopback and carries an IPv4 address: where a limited
// broadcast can still go on a network without a default route.
std::optional<unsigned> first_broadcast_interface();

// Interfaces with a default route (destination 0.0.0.0, route up) in the
// text of /proc/net/route.
std::set<std::string> default_route_interfaces(std::string_view proc_net_route);

}  // namespace cirrolux::device
