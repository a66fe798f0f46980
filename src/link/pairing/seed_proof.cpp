/*
 * Derives a subnet's membership key, computes and checks the tags that prove possession of it, and
 * turns the proof frames into bytes and back. A seed goes through derive to a key, and the key
 * with a transcript gives a tag for one role, which travels in a Proofs frame beside its epoch.
 * Decoding picks a reader by the kind byte and accepts a frame only if that reader uses up the
 * input. No state is kept between calls.
 */
#include "link/pairing/seed_proof.h"

#include <utility>

#include "base/crypto/hash.h"
#include "base/text/binary.h"
#include "base/text/utf8.h"

namespace kiv::pairing {
namespace {

using text::ByteReader;
using text::ByteWriter;
using Offer = SeedProofFrame::Offer;
using Proofs = SeedProofFrame::Proofs;
using Reserved = SeedProofFrame::Reserved;

// The two labels keep key derivation and tagging apart. Both are part of what is hashed, so
// changing either makes this node's proofs fail against nodes that keep the old one.
constexpr std::string_view key_label = "kiv-core/member/key";
constexpr std::string_view proof_label = "kiv-core/member/seed-proof";

constexpr std::uint8_t offer_kind = 2;
constexpr std::uint8_t proofs_kind = 3;
// Checked before get_proofs allocates its entries, so a peer's count cannot set the size of that
// allocation.
constexpr std::uint32_t max_proofs = 2;

void put(ByteWriter& out, const Reserved& reserved) { out.u8(reserved.kind).raw(reserved.payload); }

void put(ByteWriter& out, const Offer& offer) {
  out.u8(offer_kind).raw(offer.nonce).u32(offer.subnets.size());
  for (const std::string& subnet : offer.subnets) out.field(subnet);
}

// The entries are not held to max_proofs here. A third one would be written and then refused by
// get_proofs, so the caller must keep to two.
void put(ByteWriter& out, const Proofs& proofs) {
  out.u8(proofs_kind).u32(proofs.entries.size());
  for (const ProofEntry& entry : proofs.entries) out.u64(entry.epoch).raw(entry.tag);
}

Result<SeedProofFrame> get_offer(ByteReader& in) {
  Offer offer;
  offer.nonce = KIV_TRY(in.array<32>());
  const std::uint32_t count = KIV_TRY(in.u32());
  // The list grows by one name read at a time, so a count of 4294967295 with no names behind it
  // fails at the first read.
  while (offer.subnets.size() < count) {
    const std::string_view subnet = KIV_TRY(in.field());
    if (!text::is_valid_utf8(subnet)) return fail("subnet name not utf-8");
    offer.subnets.emplace_back(subnet);
  }
  return SeedProofFrame{std::move(offer)};
}

Result<SeedProofFrame> get_proofs(ByteReader& in) {
  const std::uint32_t count = KIV_TRY(in.u32());
  if (count > max_proofs) return fail("too many proofs");
  Proofs proofs{std::vector<ProofEntry>(count)};
  for (ProofEntry& entry : proofs.entries) {
    entry.epoch = KIV_TRY(in.u64());
    entry.tag = KIV_TRY(in.array<32>());
  }
  return SeedProofFrame{std::move(proofs)};
}

Result<SeedProofFrame> get_frame(ByteReader& in) {
  const std::uint8_t kind = KIV_TRY(in.u8());
  if (kind == offer_kind) return get_offer(in);
  if (kind == proofs_kind) return get_proofs(in);
  // Kinds 0 and 1 pass this check and decode as Reserved with 32 bytes of payload, while 4 and
  // above are refused.
  if (kind > proofs_kind) return fail("unknown frame");
  const auto payload = KIV_TRY(in.array<32>());
  return SeedProofFrame{Reserved{kind, payload}};
}

}  // namespace

MembershipKey MembershipKey::derive(ByteView seed, std::string_view subnet, std::uint64_t epoch) {
  // Subnet and epoch go into the derivation, so the same seed gives unrelated keys for "home" at
  // epoch 3 and at epoch 4.
  return {crypto::hkdf_sha256(seed, ByteWriter().raw(key_label).field(subnet).u64(epoch).take())};
}

ProofTag SeedProofTranscript::tag(const MembershipKey& key, ProofRole role) const {
  ByteWriter message;
  // The role word makes the two sides' tags differ under one key, so a tag sent back to its maker
  // does not verify as the other side's.
  message.raw(proof_label).raw(role == ProofRole::dialer ? "dialer" : "acceptor");
  message.field(subnet).u64(epoch);
  message.raw(dialer_key.bytes()).raw(acceptor_key.bytes()).raw(dialer_nonce).raw(acceptor_nonce);
  return crypto::hmac_sha256(key.bytes, message.take());
}

bool SeedProofTranscript::verify(const MembershipKey& key, ProofRole role,
                                 ByteView presented) const {
  // The comparison takes the same time wherever the bytes differ, so a peer cannot find a tag byte
  // by byte. A tag of 31 bytes does not match.
  return crypto::constant_time_equal(tag(key, role), presented);
}

std::string SeedProofFrame::encode() const {
  ByteWriter out;
  std::visit([&](const auto& kind) { put(out, kind); }, body);
  return out.take();
}

std::optional<SeedProofFrame> SeedProofFrame::decode(ByteView bytes) {
  ByteReader in(bytes);
  auto frame = get_frame(in);
  if (!frame || !in.at_end()) return std::nullopt;
  return *std::move(frame);
}

}  // namespace kiv::pairing
