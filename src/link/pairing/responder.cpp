#include "link/pairing/responder.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

// The joiner's address without its port, which changes from one attempt to the next.
std::string joiner_address(const transport::Connection& connection) {
  const transport::NodeAddr seen = conn_remote_addr(connection);
  if (seen.addrs.empty()) return "an unknown address";
  const auto& first = *seen.addrs.begin();
  if (const auto* relay = std::get_if<transport::RelayUrl>(&first)) {
    return "a relay, " + relay->text;
  }
  const std::string text = std::get<os::SocketAddr>(first).text();
  const std::string host = text.substr(0, text.rfind(':'));
  return host.starts_with('[') ? host.substr(1, host.size() - 2) : host;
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

// The codes that the joiner may have typed: each seed's at its step, then each seed's at the step
// before, for a code that was read just before it changed. One ceremony tries them all, and a
// failure is counted once for all of them.
std::vector<std::string> candidate_codes(const frame::Seed& seeds, std::uint64_t step) {
  std::vector<std::string> codes;
  for (const std::uint64_t at : {step, step_before(step)}) {
    for (const auto* seed : {&seeds.seed, seeds.admin_seed ? &*seeds.admin_seed : nullptr}) {
      if (seed == nullptr) continue;
      std::string code = code_at_step(*seed, at);
      if (std::ranges::find(codes, code) == codes.end()) codes.push_back(std::move(code));
    }
  }
  return codes;
}

// Succeeds when the joiner has shown that it knows one of the candidate codes.
WireResult<> challenge(const CeremonyStream& stream, const PairingTranscript& transcript,
                       const frame::Seed& seeds) {
  KIV_TRY(stream.write(frame::Announce{transcript.epoch}));
  const auto opening = KIV_TRY(stream.expect<frame::Spake1>(joiner_gave_up));

  std::vector<Responder> candidates;
  frame::Spake2 answers;
  for (const std::string& code : candidate_codes(seeds, transcript.step)) {
    auto state = Responder::respond(transcript, code, opening.message);
    if (!state) {
      return fail(stream.give_up(frame::Abort{AbortReason::cannot_answer},
                                 PairWireError::spake(state.error())));
    }
    answers.answers.push_back(state->answer());
    candidates.push_back(*std::move(state));
  }
  KIV_TRY(stream.write(answers));

  // All are checked, so that the time taken does not tell which code was used.
  const ConfirmTag tag = KIV_TRY(stream.expect<frame::Confirm>(joiner_gave_up)).tag;
  bool confirmed = false;
  for (const Responder& candidate : candidates) confirmed |= candidate.confirm(tag).has_value();
  if (confirmed) return {};
  return fail(stream.give_up(frame::Done{false}, PairWireError::spake(key_confirmation_failed())));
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
  if (const auto turn =
          holder.limiter.begin(hello.subnet, holder.now_secs, joiner_address(connection));
      !turn) {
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
