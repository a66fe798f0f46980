/*
 * Turns pairing frames into bytes and back, and turns an Abort or a frame out of turn into an
 * error. Writing puts the variant's index first and lets the put for that alternative add its
 * fields. Reading goes the other way: the first byte picks an empty frame, and the matching get
 * fills it in place. Some gets take the end of the input to mean that an optional part is absent,
 * so a put and its get must agree on the order of fields.
 */
#include "link/pairing/frames.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text/binary.h"
#include "link/pairing/roster_message.h"

namespace kiv::pairing {
namespace {

using text::ByteReader;
using text::ByteWriter;
using trust::subnet_seed_size;

// A mode's byte is its place here.
constexpr std::array<std::optional<trust::Mode>, 3> modes{std::nullopt, trust::Mode::open,
                                                          trust::Mode::closed};

Result<std::string> get_bytes(ByteReader& in) {
  return std::string(KIV_TRY(in.field(max_frame_size)));
}

// Each piece of a frame has a `put` that writes it and a `get` that reads it.

void put(ByteWriter& out, const SpakeAnswer& answer) { out.field(answer.message).raw(answer.tag); }

Result<> get(ByteReader& in, SpakeAnswer& answer) {
  answer.message = KIV_TRY(get_bytes(in));
  answer.tag = KIV_TRY(in.array<32>());
  return {};
}

void put(ByteWriter& out, const frame::Abort& abort) {
  out.u8(std::to_underlying(abort.reason)).u64(abort.detail);
}

Result<> get(ByteReader& in, frame::Abort& abort) {
  // A number that the enum does not name is kept as it is. Decoding still succeeds, and map_abort
  // reports the number.
  abort.reason = static_cast<AbortReason>(KIV_TRY(in.u8()));
  abort.detail = KIV_TRY(in.u64());
  return {};
}

void put(ByteWriter& out, const frame::Hello& hello) {
  out.field(hello.subnet).u64(hello.step);
  if (hello.intro) out.field(hello.intro->label).field(hello.intro->machine_id);
}

Result<> get(ByteReader& in, frame::Hello& hello) {
  hello.subnet = KIV_TRY(in.text_field("subnet name", max_frame_size));
  hello.step = KIV_TRY(in.u64());
  // No flag says whether an intro follows: any byte after the step begins one. A single stray byte
  // is therefore read as the start of a label and fails as truncated.
  if (in.at_end()) return {};
  NodeIntro& intro = hello.intro.emplace();
  intro.label = KIV_TRY(in.text_field("intro label", max_frame_size));
  intro.machine_id = KIV_TRY(in.text_field("intro machine id", max_frame_size));
  return {};
}

void put(ByteWriter& out, const frame::Announce& announce) { out.u64(announce.epoch); }

Result<> get(ByteReader& in, frame::Announce& announce) {
  announce.epoch = KIV_TRY(in.u64());
  return {};
}

void put(ByteWriter& out, const frame::Spake1& spake1) { out.field(spake1.message); }

Result<> get(ByteReader& in, frame::Spake1& spake1) {
  spake1.message = KIV_TRY(get_bytes(in));
  return {};
}

void put(ByteWriter& out, const frame::Spake2& spake2) {
  for (const SpakeAnswer& answer : spake2.answers) put(out, answer);
}

// Answers past the most that a responder gives are left unread, as any bytes after a frame's last.
Result<> get(ByteReader& in, frame::Spake2& spake2) {
  // The frame carries no count, so reading goes on until the input ends or four answers are there.
  // The condition comes last because one answer is required: with nothing after the tag byte, the
  // first read fails.
  do {
    KIV_TRY(get(in, spake2.answers.emplace_back()));
  } while (!in.at_end() && spake2.answers.size() < frame::Spake2::most_answers);
  return {};
}

void put(ByteWriter& out, const frame::Confirm& confirm) { out.raw(confirm.tag); }

Result<> get(ByteReader& in, frame::Confirm& confirm) {
  confirm.tag = KIV_TRY(in.array<32>());
  return {};
}

void put(ByteWriter& out, const frame::Done& done) { out.u8(done.accepted ? 1 : 0); }

Result<> get(ByteReader& in, frame::Done& done) {
  done.accepted = KIV_TRY(in.u8()) != 0;
  return {};
}

void put(ByteWriter& out, const frame::Seed& seed) {
  out.raw(seed.seed).u64(seed.epoch);
  put_rows(out, seed.members, seed.tombstones, RowSubnets::implied);
  // An absent admin seed is written as an empty field, so that the mode's byte still has its place
  // after it.
  out.field(seed.admin_seed ? ByteView(*seed.admin_seed) : ByteView());
  out.u8(std::ranges::find(modes, seed.mode) - modes.begin());
}

Result<> get(ByteReader& in, frame::Seed& seed) {
  seed.seed = KIV_TRY(in.array<subnet_seed_size>());
  seed.epoch = KIV_TRY(in.u64());
  // A Seed may end here, after its rows, or after its mode. In the shorter forms the rest stays
  // empty or unset.
  if (in.at_end()) return {};

  trust::RosterStore rows = KIV_TRY(get_rows(in, RowSubnets::implied));
  seed.members = std::move(rows.members);
  seed.tombstones = std::move(rows.tombstones);
  if (in.at_end()) return {};

  const std::string_view admin = KIV_TRY(in.field(max_frame_size));
  seed.admin_seed = to_byte_array<subnet_seed_size>(admin);
  // An empty field means that there is no admin seed. Any other length than the seed's own is an
  // error, not a missing seed.
  if (!admin.empty() && !seed.admin_seed) {
    return fail("admin seed is {} bytes, want {}", admin.size(), subnet_seed_size);
  }
  const std::size_t mode = KIV_TRY(in.u8());
  if (mode >= modes.size()) return fail("unknown subnet mode byte {}", mode);
  seed.mode = modes[mode];
  return {};
}

// Finds the alternative for a tag known only at run time by counting Tag up through the variant. A
// tag of 2 passes 0 and 1 and gives an empty Announce; 8 reaches the variant's size and fails.
template <std::size_t Tag = 0>
Result<Frame> empty_frame(std::size_t tag) {
  if constexpr (Tag == std::variant_size_v<Frame>) {
    return fail("unknown frame tag {}", tag);
  } else {
    return tag == Tag ? Frame(std::in_place_index<Tag>) : empty_frame<Tag + 1>(tag);
  }
}

Result<Frame> get_frame(ByteReader in) {
  const std::uint8_t tag = KIV_TRY(in.u8());
  Frame frame = KIV_TRY(empty_frame(tag));
  KIV_TRY(std::visit([&](auto& kind) { return get(in, kind); }, frame));
  return frame;
}

}  // namespace

std::string encode_frame(const Frame& frame) {
  ByteWriter out;
  // The index is the wire tag, so moving an alternative within Frame changes the bytes of every
  // frame that shifts with it.
  out.u8(frame.index());
  std::visit([&](const auto& kind) { put(out, kind); }, frame);
  return out.take();
}

WireResult<Frame> decode_frame(ByteView body) {
  auto frame = get_frame(ByteReader(body));
  if (!frame) return fail(PairWireError::protocol(frame.error().text));
  return *std::move(frame);
}

PairWireError map_abort(const frame::Abort& abort, std::string_view subnet) {
  switch (abort.reason) {
    case AbortReason::busy: return PairWireError::refused({PairingDenial::Kind::busy});
    case AbortReason::rate_limited:
      return PairWireError::refused({PairingDenial::Kind::rate_limited, abort.detail});
    case AbortReason::step_outside_window: return PairWireError::step_outside_window();
    case AbortReason::unknown_subnet: return PairWireError::unknown_subnet(subnet);
    case AbortReason::cannot_answer: return PairWireError::spake(key_confirmation_failed());
    // A responder has no use for this reason, so it ends in the same error as a number outside the
    // enum.
    case AbortReason::wrong_code: break;
  }
  return PairWireError::protocol(
      fmt::format("unknown abort reason {}", std::to_underlying(abort.reason)));
}

PairWireError unexpected(std::string_view expected, const Frame& got) {
  const auto name = std::visit([]<class Kind>(const Kind&) { return Kind::name; }, got);
  return PairWireError::protocol(fmt::format("expected {}, got {}", expected, name));
}

}  // namespace kiv::pairing
