/*
 * Signs update metadata with an Ed25519 seed drawn at random when the Signer is constructed, so
 * two instances sign with different keys. The public key and the signatures are derived from that
 * seed on each call. sign_set names the key by key_id, the same name under which trust_in stores
 * the public key, so key_id must not change between the two.
 */
#include "service/update/testing/signer.h"

#include <fmt/format.h>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/crypto/random.h"
#include "base/os/file.h"
#include "base/text/encoding.h"

namespace kiv::update::testing {

Signer::Signer() : seed(crypto::random_bytes<32>()) {}

std::string Signer::public_hex() const {
  return text::hex_encode(crypto::ed25519_public_key(seed));
}

SignedRelease Signer::sign(std::string metadata_json) const {
  const auto signature = crypto::ed25519_sign(seed, metadata_json);
  return {std::move(metadata_json), text::hex_encode(signature)};
}

SignedUpdateSet Signer::sign_set(std::uint64_t version, std::string_view artifact,
                                 std::uint64_t expires_at_ms) const {
  // Doubled braces are fmt's escape for a literal one. key_id goes in unescaped, so it must hold
  // nothing that JSON would need escaped.
  return sign(fmt::format(
      R"({{"version":{},"channel":"stable","expires_at_ms":{},"key_id":"{}","artifacts":{{"{}":)"
      R"({{"artifact_sha256":"{}","brain_ipc_version":1,"broker_resource_abi":1}}}}}})",
      version, expires_at_ms, key_id, this_triple, crypto::sha256_hex(artifact)));
}

void Signer::trust_in(const Path& identity_dir) const {
  (void)os::create_directories(identity_dir);
  (void)os::write_file(identity_dir / "release-keys.json",
                       fmt::format(R"({{"keys":{{"{}":"{}"}}}})", key_id, public_hex()));
}

}  // namespace kiv::update::testing
