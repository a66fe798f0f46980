#include "link/ipc/socket_names.h"

#include <bit>
#include <cstdint>

#include "base/crypto/siphash.h"
#include "base/text/split.h"

namespace kiv::ipc {
namespace {

std::string socket_name(std::string_view role, const Home& home) {
  return fmt::format("kiv-daemon-{}-{}.sock", role, home_tag(home));
}

}  // namespace

// The components run together, then a word mixed from their lengths that tells "ab/c" from "a/bc".
// Releases must agree on this, or a new command would not find a running daemon.
std::string home_tag(const Home& home) {
  std::string hashed;
  std::uint64_t lengths = 0;
  bool leading = true;
  for (const std::string_view component : text::split(home.root().native(), "/")) {
    if (!component.empty() && (leading || component != ".")) {
      hashed += component;
      lengths = std::rotr(lengths + component.size(), 2);
    }
    leading = false;
  }
  for (int shift = 0; shift < 64; shift += 8) hashed += static_cast<char>(lengths >> shift);
  return fmt::format("{:016x}", crypto::siphash13(hashed));
}

std::string seed_socket_name(const Home& home) { return socket_name("seed", home); }
std::string broker_socket_name(const Home& home) { return socket_name("broker", home); }
std::string drive_socket_name(const Home& home) { return socket_name("drive", home); }
std::string digest_socket_name(const Home& home) { return socket_name("digest", home); }
std::string tunnel_socket_name(const Home& home) { return socket_name("tunnel", home); }
std::string service_socket_name(const Home& home) { return socket_name("service", home); }

}  // namespace kiv::ipc
