/*
 * Writes the seals and enrollments of one subnet as lines of records, and merges such records from
 * a peer into this node's stores. Sending walks both stores and filters by subnet. Receiving puts
 * each record's subnet to the notification policy, sorts the admitted records by kind and hands
 * them to the stores' locked updates. A stream is taken in batch by batch, so what earlier batches
 * merged stays stored when a later one fails.
 */
#include "service/replication/seal_feed.h"

#include <vector>

#include <fmt/format.h>

namespace kiv::replication {
namespace {

using Seal = peer::SealWireRecord::Seal;
using Enrollment = peer::SealWireRecord::SealEnrollment;

// The subnet that the record is for; empty when it names none.
std::string subnet_of(const peer::SealWireRecord& record) {
  if (const auto* seal = std::get_if<Seal>(&record)) {
    const auto subnet = seal->record.binding_subnet();
    return subnet ? subnet->str() : std::string();
  }
  // Relies on the record having just two kinds: std::get throws on a third, so a new kind needs a
  // branch here and in `apply_seal_batch`.
  return std::get<Enrollment>(record).record.subnet;
}

}  // namespace

std::string emit_seal_feed(const trust::SealStore& seals, const trust::EnrollStore& enrollments,
                           std::string_view subnet) {
  std::string feed;
  for (const trust::SealRecord& seal : seals.records) {
    const auto binding = seal.binding_subnet();
    if (binding && binding->str() == subnet)
      feed += peer::encode_line<peer::SealWireRecord>(Seal{seal});
  }
  for (const trust::EnrollmentRecord& enrollment : enrollments.records) {
    if (enrollment.subnet == subnet) {
      feed += peer::encode_line<peer::SealWireRecord>(Enrollment{enrollment});
    }
  }
  return feed;
}

Result<std::string> seal_feed_of(const Home& home, std::string_view subnet) {
  return emit_seal_feed(trust::SealStore::load(home), trust::EnrollStore::load(home), subnet);
}

Result<SealTally> apply_seal_batch(const Home& home, const notify::NotifPolicy& policy,
                                   const NodeId& peer,
                                   std::span<const peer::SealWireRecord> batch) {
  SealTally tally;
  // These point into `batch`, which has to outlive both updates. Sorting first lets one update per
  // store cover the whole batch.
  std::vector<const trust::SealRecord*> seals;
  std::vector<const trust::EnrollmentRecord*> enrollments;
  for (const peer::SealWireRecord& record : batch) {
    const std::string subnet = subnet_of(record);
    // The empty name is ruled out before the policy is asked, so a record that names no subnet is
    // dropped whatever the policy says.
    if (subnet.empty() || !policy.admits(subnet, peer.str())) {
      ++tally.dropped;
      continue;
    }
    ++tally.applied;
    if (const auto* seal = std::get_if<Seal>(&record)) {
      seals.push_back(&seal->record);
    } else {
      enrollments.push_back(&std::get<Enrollment>(record).record);
    }
  }
  // A store that nothing changed is not written.
  if (!seals.empty()) {
    // If this fails, the enrollments are not tried. If the enrollments fail later, the seals stay
    // merged although the caller gets an error and no tally.
    KIV_TRY(with_context("seal store save", trust::SealStore::update(home, [&](auto& store) {
                           for (const auto* seal : seals) store.merge_record(*seal);
                         })));
  }
  if (!enrollments.empty()) {
    KIV_TRY(with_context("enroll store save", trust::EnrollStore::update(home, [&](auto& store) {
                           for (const auto* enrollment : enrollments)
                             store.merge_record(*enrollment);
                         })));
  }
  return tally;
}

Result<std::string> serve_seal_feed(const Home& home, dispatch::InboundStream& stream) {
  // Loaded once for the stream, so a change of membership counts from the next stream on.
  const auto policy = notify::NotifPolicy::load(home);
  auto records = stream.records<peer::SealWireRecord>();
  SealTally total;
  while (true) {
    const auto batch = KIV_TRY(records.next_batch());
    if (batch.empty()) break;
    const SealTally tally = KIV_TRY(apply_seal_batch(home, policy, stream.peer, batch));
    total.applied += tally.applied;
    total.dropped += tally.dropped;
  }
  return fmt::format("seal feed: {} applied, {} dropped", total.applied, total.dropped);
}

}  // namespace kiv::replication
