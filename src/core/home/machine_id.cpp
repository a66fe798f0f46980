#include "core/home/machine_id.h"

#include "base/crypto/hash.h"
#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"
#include "core/protocol/identity.h"

namespace kiv::home {
namespace {

std::string hash_raw(std::string_view raw) {
  return crypto::sha256_hex(fmt::format("kiv-machine-id:{}", text::trim(raw)));
}

std::optional<std::string> hash_of_file(const Path& file) {
  const auto raw = os::read_file(file);
  if (!raw || text::is_blank(*raw) || !text::is_valid_utf8(*raw)) return std::nullopt;
  return hash_raw(*raw);
}

}  // namespace

std::optional<std::string> machine_id_hash(const Home& home,
                                           std::span<const std::string_view> system_files) {
  for (const std::string_view file : system_files) {
    if (auto id = hash_of_file(file)) return id;
  }
  const Path stand_in = home.identity_dir() / "machine-id";
  if (auto id = hash_of_file(stand_in)) return id;

  const std::string raw = protocol::Identity::generate().public_key().to_hex();
  if (!os::atomic_write(stand_in, raw, {.durable = true, .create_parents = true})) {
    return std::nullopt;
  }
  return hash_raw(raw);
}

}  // namespace kiv::home
