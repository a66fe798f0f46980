/*
 * Writes a list of seeds, each with its name and epoch, behind a count, and reads such a list back
 * whole or not at all.
 */
#include "link/pairing/seed_transfer.h"

#include <utility>

#include "base/text/binary.h"

namespace kiv::pairing {
namespace {

Result<std::vector<SeedPush>> get_pushes(text::ByteReader& in) {
  std::vector<SeedPush> pushes;
  for (std::uint32_t left = KIV_TRY(in.u32()); left > 0; --left) {
    SeedPush& push = pushes.emplace_back();
    push.name = KIV_TRY(in.text_field("subnet name"));
    // Read as raw bytes, unlike the name, and its length is not compared with that of a seed.
    // Whoever uses the push must check it.
    push.seed = KIV_TRY(in.field());
    push.epoch = KIV_TRY(in.u64());
  }
  return pushes;
}

}  // namespace

std::string enc_seedxfer(std::span<const SeedPush> pushes) {
  text::ByteWriter out;
  out.u32(pushes.size());
  for (const SeedPush& push : pushes) out.field(push.name).field(push.seed).u64(push.epoch);
  return out.take();
}

std::optional<std::vector<SeedPush>> dec_seedxfer(ByteView bytes) {
  text::ByteReader in(bytes);
  auto pushes = get_pushes(in);
  if (!pushes || !in.at_end()) return std::nullopt;
  return *std::move(pushes);
}

}  // namespace kiv::pairing
