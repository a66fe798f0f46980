// A release as another host hands it over: the signed envelope, and the metadata inside it. The
// first byte picks whether the input is an envelope, or metadata that is signed here first. An
// envelope that reads writes one that reads back the same; a release passes the checks only under
// the signature of its own bytes, and a change to any one byte of signed metadata is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto/ed25519.h"
#include "base/json/json.h"
#include "base/text/ascii.h"
#include "base/text/encoding.h"
#include "check.h"
#include "service/update/release.h"

using namespace kiv;

namespace {

constexpr std::string_view key_id = "fuzz-key";

const ByteArray<32>& seed() {
  static const ByteArray<32> bytes = [] {
    ByteArray<32> filled{};
    for (std::size_t i = 0; i < filled.size(); ++i)
      filled[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return filled;
  }();
  return bytes;
}

const update::VerifyPolicy& policy() {
  static const update::VerifyPolicy trusted = [] {
    update::VerifyPolicy made;
    made.keys.emplace(std::string(key_id), crypto::ed25519_public_key(seed()));
    return made;
  }();
  return trusted;
}

std::string signature_of(std::string_view metadata) {
  return text::hex_encode(crypto::ed25519_sign(seed(), metadata));
}

// Whatever metadata reads writes a text that reads back as the same metadata.
template <class Meta>
void check_metadata(std::string_view metadata) {
  const auto meta = json::read<Meta>(metadata);
  if (!meta) return;
  const std::string written = json::write(*meta);
  const auto again = json::read<Meta>(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(json::write(*again) == written);
}

void read_envelope(std::string_view text) {
  const auto envelope = json::read<update::SignedRelease>(text);
  if (!envelope) return;
  const std::string written = json::write(*envelope);
  const auto again = json::read<update::SignedRelease>(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->metadata_json == envelope->metadata_json);
  FUZZ_CHECK(again->signature_hex == envelope->signature_hex);
  check_metadata<update::ReleaseMetadata>(envelope->metadata_json);
  check_metadata<update::UpdateSetMetadata>(envelope->metadata_json);
  const std::string expected = signature_of(envelope->metadata_json);
  const bool signed_by_us =
      text::ascii_lower(envelope->signature_hex) == text::ascii_lower(expected);
  if (update::verify_update_set_metadata(*envelope, policy())) FUZZ_CHECK(signed_by_us);
  if (update::verify_metadata(*envelope, policy())) FUZZ_CHECK(signed_by_us);
}

void sign_and_alter(std::string_view metadata) {
  update::SignedRelease envelope{std::string(metadata), signature_of(metadata)};
  const bool set = update::verify_update_set_metadata(envelope, policy()).has_value();
  const bool single = update::verify_metadata(envelope, policy()).has_value();
  if (!set && !single) return;
  for (std::size_t at = 0; at < envelope.metadata_json.size(); ++at) {
    update::SignedRelease altered = envelope;
    altered.metadata_json[at] ^= 0x20;
    FUZZ_CHECK(!update::verify_update_set_metadata(altered, policy()));
    FUZZ_CHECK(!update::verify_metadata(altered, policy()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    read_envelope(text);
  } else {
    sign_and_alter(text);
  }
  return 0;
}
