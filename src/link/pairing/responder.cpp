#include "link/pairing/responder.h"

#include <algorithm>
#include <utility>

#include "link/pairing/ceremony_stream.h"
#include "link/pairing/totp.h"

namespace kiv::pairing {
namespace {

PairWireError joiner_gave_up(const frame::Abort& /*abort*/) {
  return PairWireError::spake(key_confirmation_failed());
}

frame::Abort abort_for(const PairingDenial& denial) {
  if (denial.kind == PairingDenial::Kind::busy) return {AbortReason::busy};
  return {AbortReason::rate_limited, denial.retry_after_secs};
}

bool within_one(std::uint64_t a, std::uint64_t b) { return std::max(a, b) - std::min(a, b) <= 1; }

// None when the stored seed is malformed.
std::optional<frame::Seed> handover(const trust::SubnetRecord& subnet,
                                    const trust::RosterStore& roster) {
  const auto seed = subnet.seed_bytes();
  if (!seed) return std::nullopt;
  trust::RosterStore rows = roster.roster_for(subnet.name);
  return frame::Seed{.seed = *seed,
                     .epoch = subnet.epoch,
                     .members = std::move(rows.members),
                     .tombstones = std::move(rows.tombstones),
                     .admin_seed = subnet.admin_seed_bytes(),
                     .mode = subnet.mode};
}

// Succeeds when the joiner has shown that it knows the code of either seed.
WireResult<> challenge(const CeremonyStream& stream, const PairingTranscript& transcript,
                       const frame::Seed& seeds) {
  KIV_TRY(stream.write(frame::Announce{transcript.epoch}));
  const auto opening = KIV_TRY(stream.expect<frame::Spake1>(joiner_gave_up));

  const auto respond = [&](const TotpSeed& seed) -> WireResult<Responder> {
    auto state =
        Responder::respond(transcript, code_at_step(seed, transcript.step), opening.message);
    if (state) return *std::move(state);
    return fail(stream.give_up(frame::Abort{AbortReason::cannot_answer},
                               PairWireError::spake(state.error())));
  };
  const Responder member = KIV_TRY(respond(seeds.seed));
  frame::Spake2 answers{.member_answer = member.answer()};
  std::optional<Responder> admin;
  if (seeds.admin_seed) {
    admin = KIV_TRY(respond(*seeds.admin_seed));
    answers.admin_answer = admin->answer();
  }
  KIV_TRY(stream.write(answers));

  // Both are checked, so that the time taken does not tell which code was used.
  const ConfirmTag tag = KIV_TRY(stream.expect<frame::Confirm>(joiner_gave_up)).tag;
  const auto as_member = member.confirm(tag);
  const bool as_admin = admin && admin->confirm(tag);
  if (as_member || as_admin) return {};
  return fail(stream.give_up(frame::Done{false}, PairWireError::spake(as_member.error())));
}

WireResult<> responder_admitted(const CeremonyStream& stream, const PairingTranscript& transcript,
                                const trust::SubnetRecord& subnet, const SeedHolder& holder) {
  if (!within_one(transcript.step, step_of(holder.now_secs))) {
    return fail(stream.give_up(frame::Abort{AbortReason::step_outside_window},
                               PairWireError::step_outside_window()));
  }
  const auto seeds = handover(subnet, holder.roster);
  if (!seeds) {
    return fail(stream.give_up(frame::Abort{AbortReason::cannot_answer},
                               PairWireError::protocol("stored seed is malformed")));
  }
  KIV_TRY(challenge(stream, transcript, *seeds));
  KIV_TRY(stream.write(frame::Done{true}));
  return stream.write_last(*seeds);
}

}  // namespace

WireResult<ResponderOutcome> run_responder(const transport::Connection& connection,
                                           const SeedHolder& holder, os::Deadline deadline) {
  const auto stream = KIV_TRY(CeremonyStream::accept(connection, deadline));
  const auto hello = KIV_TRY(stream.expect<frame::Hello>());
  const trust::SubnetRecord* subnet = holder.subnets.find(hello.subnet);
  if (subnet == nullptr) {
    return fail(stream.give_up(frame::Abort{AbortReason::unknown_subnet},
                               PairWireError::unknown_subnet(hello.subnet)));
  }
  if (const auto turn = holder.limiter.begin(hello.subnet, holder.now_secs); !turn) {
    return fail(stream.give_up(abort_for(turn.error()), PairWireError::refused(turn.error())));
  }

  const PairingTranscript transcript{.subnet = hello.subnet,
                                     .epoch = subnet->epoch,
                                     .step = hello.step,
                                     .initiator_key = connection.remote_key(),
                                     .responder_key = holder.own_key};
  if (const auto ended = responder_admitted(stream, transcript, *subnet, holder); !ended) {
    // The limiter counts a ceremony that ran out of time itself, with a pause from when it notices.
    if (ended.error().kind != PairWireError::Kind::timed_out) {
      holder.limiter.record_failure(hello.subnet, holder.now_secs);
    }
    return fail(ended.error());
  }
  holder.limiter.record_success(hello.subnet);
  return ResponderOutcome{subnet->name, connection.remote_id(), hello.intro};
}

}  // namespace kiv::pairing
