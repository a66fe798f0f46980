#include "link/ipc/socket_names.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <mutex>

#include "base/crypto/random.h"
#include "base/crypto/siphash.h"
#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/text/split.h"
#include "base/text/trim.h"

namespace kiv::ipc {
namespace {

constexpr std::size_t tag_digits = 16;

// The tag of the daemon that this process is, for its home.
class OwnTag {
 public:
  static OwnTag& shared() {
    static auto* const own = new OwnTag;
    return *own;
  }

  void set(const Home& home, std::string tag) {
    std::lock_guard lock(mutex_);
    root_ = home.root().native();
    tag_ = std::move(tag);
  }

  std::optional<std::string> of(const Home& home) const {
    std::lock_guard lock(mutex_);
    if (tag_.empty() || root_ != home.root().native()) return std::nullopt;
    return tag_;
  }

 private:
  mutable std::mutex mutex_;
  std::string root_;
  std::string tag_;
};

bool is_tag(std::string_view text) {
  return text.size() == tag_digits && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// What daemon.tag holds, if it holds a tag.
std::optional<std::string> published_tag(const Home& home) {
  const auto read = os::read_file(socket_tag_path(home), 64);
  if (!read) return std::nullopt;
  const std::string_view tag = text::trim(*read);
  if (!is_tag(tag)) return std::nullopt;
  return std::string(tag);
}

std::string current_tag(const Home& home) {
  if (auto own = OwnTag::shared().of(home)) return *std::move(own);
  if (auto published = published_tag(home)) return *std::move(published);
  return hashed_tag(home);
}

std::string_view role_name(SocketRole role) {
  switch (role) {
    using enum SocketRole;
    case seed: return "seed";
    case broker: return "broker";
    case drive: return "drive";
    case digest: return "digest";
    case tunnel: return "tunnel";
    case service: return "service";
  }
  return "unknown";
}

}  // namespace

std::string socket_name(const Home& home, SocketRole role) {
  return fmt::format("kiv-daemon-{}-{}.sock", role_name(role), current_tag(home));
}

std::string seed_socket_name(const Home& home) { return socket_name(home, SocketRole::seed); }
std::string broker_socket_name(const Home& home) { return socket_name(home, SocketRole::broker); }
std::string drive_socket_name(const Home& home) { return socket_name(home, SocketRole::drive); }
std::string digest_socket_name(const Home& home) { return socket_name(home, SocketRole::digest); }
std::string tunnel_socket_name(const Home& home) { return socket_name(home, SocketRole::tunnel); }
std::string service_socket_name(const Home& home) { return socket_name(home, SocketRole::service); }

std::string through_socket_name(const Path& through) {
  return fmt::format("kiv-daemon-through-{}.sock", hashed_tag(Home(through)));
}

// The components run together, then a word mixed from their lengths that tells "ab/c" from "a/bc".
// Releases must agree on this, or a new command would not find a running daemon of an older one.
std::string hashed_tag(const Home& home) {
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

Path socket_tag_path(const Home& home) { return home / "daemon.tag"; }

void adopt_fresh_tag(const Home& home) {
  OwnTag::shared().set(home, crypto::random_hex(tag_digits / 2));
}

Result<> publish_tag(const Home& home) {
  const auto own = OwnTag::shared().of(home);
  if (!own) return fail(ErrorKind::invalid_input, "this process has no socket tag to publish");
  return os::atomic_write(socket_tag_path(home), *own + "\n", {.mode = 0600});
}

void withdraw_tag(const Home& home) {
  const auto own = OwnTag::shared().of(home);
  if (own && published_tag(home) == own) std::ignore = os::remove_file(socket_tag_path(home));
}

}  // namespace kiv::ipc
