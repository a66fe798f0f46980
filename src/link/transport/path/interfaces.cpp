#include "link/transport/path/interfaces.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netpacket/packet.h>

#include <map>
#include <memory>
#include <string_view>

namespace kiv::transport {

std::vector<Interface> list_interfaces() {
  ifaddrs* first = nullptr;
  if (::getifaddrs(&first) != 0) return {};
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(first, ::freeifaddrs);

  std::map<std::string_view, Interface> by_name;
  for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
    if ((entry->ifa_flags & IFF_UP) == 0 || entry->ifa_addr == nullptr) continue;
    const std::string_view label = entry->ifa_name;  // "eth0:1" is a further address of eth0.
    Interface& interface = by_name[label.substr(0, label.find(':'))];
    interface.is_loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    interface.has_multicast = (entry->ifa_flags & IFF_MULTICAST) != 0;
    if (const auto addr = os::SocketAddr::from_system(entry->ifa_addr)) {
      interface.addrs.push_back(*addr);
    } else if (entry->ifa_addr->sa_family == AF_PACKET) {
      interface.index = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr)->sll_ifindex;
    }
  }

  std::vector<Interface> interfaces;
  for (auto& [name, interface] : by_name) {
    if (interface.addrs.empty()) continue;
    // A tunnel has no link address to learn it from.
    if (interface.index == 0) interface.index = ::if_nametoindex(std::string(name).c_str());
    interfaces.push_back(std::move(interface));
  }
  return interfaces;
}

Result<InterfaceWatch> InterfaceWatch::create() {
  os::Fd fd = KIV_TRY(
      os::owned(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE)));
  const sockaddr_nl groups{.nl_family = AF_NETLINK,
                           .nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR};
  KIV_TRY(os::checked(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&groups), sizeof groups)));
  return InterfaceWatch(std::move(fd));
}

bool InterfaceWatch::changed() const {
  bool any = false;
  char ignored = 0;
  // ENOBUFS stands for reports that there was no room for.
  while (::recv(fd_.get(), &ignored, 1, 0) >= 0 || errno == ENOBUFS) any = true;
  return any;
}

KnownInterfaces::KnownInterfaces() {
  if (auto watch = InterfaceWatch::create()) watch_ = *std::move(watch);
}

std::vector<Interface> KnownInterfaces::current() {
  const std::lock_guard lock(mutex_);
  // The news is taken before the listing, so that a change made meanwhile is listed now or
  // told of at the next look.
  if (!watch_ || watch_->changed() || !listed_) listed_ = list_interfaces();
  std::vector<Interface> found = *listed_;
  // None may be a failure to list them, which the next look tries again.
  if (found.empty()) listed_.reset();
  return found;
}

}  // namespace kiv::transport
