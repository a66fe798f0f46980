/*
 * Seals one invite code to several subnet keys, and opens it with the key of any one of them.
 * Sealing packs the code into 14 plain bytes, makes an envelope of them for each key and writes
 * all envelopes as one base32 text. Reading first cuts the text into envelopes, which needs no
 * key, and then tries keys on them. No envelope names its subnet, so only a matching tag tells
 * that a key fits.
 */
#include "link/pairing/code_seal.h"

#include <algorithm>

#include "base/crypto/chacha20.h"
#include "base/crypto/hash.h"
#include "base/text/ascii.h"
#include "base/text/binary.h"
#include "base/text/encoding.h"

namespace kiv::pairing {
namespace {

constexpr std::string_view prefix = "kivkc_";
constexpr std::string_view encryption_label = "kiv-core/codeseal/enc";
constexpr std::string_view mac_label = "kiv-core/codeseal/mac";

// An envelope is a tag of the plain bytes, then those bytes encrypted with the tag as the nonce.
constexpr std::size_t tag_size = 8;
constexpr std::size_t envelope_size = sizeof(CodeEnvelope);

std::string tag_of(ByteView key, ByteView plain) {
  // The MAC and the cipher each get a key derived under their own label, so neither works with the
  // other's key.
  const auto mac = crypto::hmac_sha256(crypto::hkdf_sha256(key, mac_label), plain);
  return std::string(ByteView(mac).chars().substr(0, tag_size));
}

// Both encrypts and decrypts.
std::string apply_cipher(ByteView key, ByteView tag, ByteView bytes) {
  // The tag fills the first 8 of the 12 bytes and the last 4 stay zero. A tag_size above 12 would
  // write past the end.
  ByteArray<12> nonce{};
  std::ranges::copy(tag, nonce.begin());
  return crypto::chacha20_xor(crypto::hkdf_sha256(key, encryption_label), nonce, bytes);
}

}  // namespace

std::string SealedCode::node_short_hex() const { return text::hex_encode(node_short); }
std::string SealedCode::secret_hex() const { return text::hex_encode(secret); }

std::string seal_to_all(std::span<const trust::SubnetSeed> keys, const SealedCode& code) {
  const std::string plain = text::ByteWriter().raw(code.node_short).raw(code.secret).take();
  std::string sealed;
  for (const trust::SubnetSeed& key : keys) {
    const std::string tag = tag_of(key, plain);
    sealed += tag + apply_cipher(key, tag, plain);
  }
  return std::string(prefix) + text::ascii_lower(text::base32_encode(sealed));
}

bool is_sealed_form(std::string_view text) { return text.starts_with(prefix); }

std::optional<std::vector<CodeEnvelope>> envelopes(std::string_view text) {
  if (!is_sealed_form(text)) return std::nullopt;
  const auto bytes = text::base32_decode(text::ascii_upper(text.substr(prefix.size())));
  // Zero is a multiple of 22 too, so an empty body needs its own check. Whole multiples are what
  // lets the loop below dereference each read: 44 bytes give two envelopes.
  if (!bytes || bytes->empty() || bytes->size() % envelope_size != 0) return std::nullopt;

  std::vector<CodeEnvelope> all;
  for (text::ByteReader in(*bytes); !in.at_end();) all.push_back(*in.array<envelope_size>());
  return all;
}

std::optional<SealedCode> open_envelope(ByteView key, const CodeEnvelope& envelope) {
  const ByteView tag = ByteView(envelope).first(tag_size);
  // The tag covers the plain bytes, so it can be checked only after decrypting. Another key gives
  // other bytes, and their tag does not match.
  const std::string plain = apply_cipher(key, tag, ByteView(envelope).subspan(tag_size));
  if (!crypto::constant_time_equal(tag_of(key, plain), tag)) return std::nullopt;
  text::ByteReader in(plain);
  // Both reads have their bytes: 22 less the tag's 8 leaves 14, which is 4 and 10.
  return SealedCode{.node_short = *in.array<4>(), .secret = *in.array<10>()};
}

std::vector<OpenedCode> open_all_among(std::span<const SealCandidate> candidates,
                                       std::string_view text) {
  const auto sealed = envelopes(text);
  if (!sealed) return {};
  std::vector<OpenedCode> opened;
  for (const SealCandidate& candidate : candidates) {
    for (const CodeEnvelope& envelope : *sealed) {
      if (const auto code = open_envelope(candidate.key, envelope)) {
        opened.push_back({candidate.label, *code});
        // A text sealed twice to one key still gives its candidate a single entry.
        break;
      }
    }
  }
  return opened;
}

}  // namespace kiv::pairing
