/*
 * Carries out the joiner's half of a pairing and then applies what it brought. run_initiator talks
 * to the responder and returns an Admission, which adopt_subnet and adopt_roster later write into
 * their stores. Within the ceremony each step feeds the next: the announced epoch goes into the
 * key exchange, the exchange yields the tag for Confirm, and only an accepted Confirm leads on to
 * the Seed.
 */
#include "link/pairing/initiator.h"

#include <utility>

#include "link/pairing/ceremony_stream.h"
#include "link/pairing/totp.h"

namespace kiv::pairing {
namespace {

// Every answer is tried, so that the time taken does not tell which code was typed.
Result<Initiator::Finished, PairError> finish_any(const Initiator& initiator,
                                                  const frame::Spake2& answers) {
  Result<Initiator::Finished, PairError> chosen = fail(key_confirmation_failed());
  bool tried = false;
  for (const SpakeAnswer& answer : answers.answers) {
    auto finished = initiator.finish(answer);
    // The first answer's result replaces the default error, and after that only a success may
    // replace a failure. So the first match wins, and when no answer fits, the first one's error
    // is returned.
    if (!tried || (finished && !chosen)) chosen = std::move(finished);
    tried = true;
  }
  return chosen;
}

Admission admission_to(const SubnetName& subnet, frame::Seed handed) {
  // The name comes from the request, because a Seed frame does not carry one.
  return {.subnet = {.name = subnet,
                     .seed = handed.seed,
                     .epoch = handed.epoch,
                     .admin_seed = handed.admin_seed,
                     .mode = handed.mode},
          .members = std::move(handed.members),
          .tombstones = std::move(handed.tombstones)};
}

}  // namespace

WireResult<Admission> run_initiator(const transport::Connection& connection,
                                    const JoinRequest& request, os::Deadline deadline) {
  const auto refusal = [&](const frame::Abort& abort) { return map_abort(abort, request.subnet); };
  const auto stream = KIV_TRY(CeremonyStream::open(connection, deadline));

  const std::uint64_t step = step_of(request.now_secs);
  KIV_TRY(stream.write(frame::Hello{request.subnet.str(), step, request.intro}));
  const auto announce = KIV_TRY(stream.expect<frame::Announce>(refusal));

  // It cannot be built earlier, as it needs the responder's epoch. The step is the same value that
  // Hello carried, not a new reading of the clock.
  const Initiator initiator({.subnet = request.subnet.str(),
                             .epoch = announce.epoch,
                             .step = step,
                             .initiator_key = request.own_key,
                             .responder_key = connection.remote_key()},
                            request.code);
  KIV_TRY(stream.write(frame::Spake1{initiator.message()}));
  const auto finished = finish_any(initiator, KIV_TRY(stream.expect<frame::Spake2>(refusal)));
  if (!finished) {
    return fail(stream.give_up(frame::Abort{AbortReason::wrong_code},
                               PairWireError::spake(finished.error())));
  }

  KIV_TRY(stream.write_last(frame::Confirm{finished->tag}));
  if (!KIV_TRY(stream.expect<frame::Done>(refusal)).accepted) {
    return fail(PairWireError::spake(key_confirmation_failed()));
  }
  return admission_to(request.subnet, KIV_TRY(stream.expect<frame::Seed>()));
}

Result<> adopt_subnet(trust::SubnetStore& subnets, const Admission& admission,
                      const os::Clock& clock) {
  const auto added = subnets.add_joined(admission.subnet, clock);
  // Already holding the subnet is no failure, so adopting the same Admission again succeeds as
  // well.
  if (added || added.error().kind == ErrorKind::already_exists) return {};
  return fail(with_context("seed store", added.error()));
}

void adopt_roster(trust::RosterStore& roster, const Admission& admission) {
  const std::string& subnet = admission.subnet.name.str();
  // Each row is copied, since it arrives with an empty subnet and needs the name filled in before
  // the merge.
  for (trust::RosterEntry member : admission.members) {
    member.subnet = subnet;
    roster.merge_entry(std::move(member));
  }
  for (const trust::Tombstone& tombstone : admission.tombstones) {
    roster.tombstone(subnet, tombstone.pubkey_hex, tombstone.stamp);
  }
}

}  // namespace kiv::pairing
