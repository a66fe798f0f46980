// Signs releases with a key made for the test, and writes it into release-keys.json.
#pragma once

#include <string>

#include "base/os/path.h"
#include "base/text/bytes.h"
#include "service/update/release.h"

namespace kiv::update::testing {

struct Signer {
  std::string key_id = "test-key";
  ByteArray<32> seed{};

  Signer();
  std::string public_hex() const;
  SignedRelease sign(std::string metadata_json) const;
  // {"version":…,"channel":"stable",…} naming this platform's artifact.
  SignedUpdateSet sign_set(std::uint64_t version, std::string_view artifact,
                           std::uint64_t expires_at_ms = 4'000'000'000'000) const;
  void trust_in(const Path& identity_dir) const;
};

}  // namespace kiv::update::testing
