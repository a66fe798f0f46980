// Network namespaces for tests, as root or not, so that no packet leaves the test.
#pragma once

#include <string>
#include <string_view>

#include "base/os/fd.h"

namespace kiv::transport::testing {

// A fresh network with only `lo`, which is up. Declare one first in every test that binds an
// endpoint or sends to the network:
//
//   const PrivateNetwork network;
//
// The calling thread moves into it and stays until it enters another. Threads and processes start
// in their creator's network, and a socket stays where it was made. Unless the user is root, the
// process's first one must be made while it has no other thread.
class PrivateNetwork {
 public:
  PrivateNetwork();

  // Moves the calling thread here.
  void enter() const;
  // Enters, and runs a shell command that must succeed, such as `ip` or `nft`. Gives its output.
  std::string sh(std::string_view command) const;

  // Joins the two by a cable, `eth0` in both, with no route beyond it. This one is 192.0.2.1 and
  // 2001:db8::1, the other .2 and ::2. The caller ends up in this one.
  void connect_to(const PrivateNetwork& other) const;
  // Enters, and from now on drops that share of the UDP packets that arrive, at random. With 0 it
  // drops none again.
  void drop_packets(int percent) const;

 private:
  os::Fd namespace_;
};

}  // namespace kiv::transport::testing
