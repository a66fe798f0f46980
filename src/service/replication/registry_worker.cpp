/*
 * Cleans the registry, rotates due seeds and then sends each peer its share of this node's
 * advertisement. pre_round does the work on the stores and leaves its results in feed_ and gate_;
 * the peer_step calls that follow filter those through disclosable_lines. Without a pre_round
 * before it, a step finds an empty feed_ and sends nothing.
 */
#include "service/replication/registry_worker.h"

#include <utility>
#include <variant>

#include "base/os/output.h"
#include "core/mail/notif_store.h"
#include "core/peer/advertise_now.h"
#include "core/peer/ndjson.h"
#include "core/trust/rotation.h"

namespace kiv::replication {

namespace {

// Formatted through fmt::runtime with the subnet as its one argument, so the compiler does not
// check the placeholders: a second {} would throw when the notice is built.
constexpr std::string_view incomplete_rotation_body =
    "ADMIN ROTATION INCOMPLETE for '{}': the eviction window closed with no proven-captured "
    "pending admin key, so the member seed rotated but the OLD admin key is still in force — an "
    "evicted node still holds a rejoin credential. Recover by re-running the full ceremony: `kiv "
    "subnet revoke --force-rotate-seed <node>`.";

void notify_incomplete_rotation(RegistryHost& host, const SubnetName& subnet) {
  os::report(
      "ADMIN_ROTATION_INCOMPLETE:{}: old admin key kept; re-run `kiv subnet revoke "
      "--force-rotate-seed`",
      subnet);
  // The report above comes first, so the operator is told even when the notice store does not
  // open.
  auto store = mail::NotifStore::open(host.home());
  if (!store) return;
  mail::Notice notice{
      .subnet = subnet.str(),
      .kind = "admin-rotation-incomplete",
      .from_id = "system",
      .body = fmt::format(fmt::runtime(incomplete_rotation_body), subnet),
      .coalesce_key = "kiv:admin-rotation-incomplete",
  };
  // The notice is moved out inside, so this callback can serve for one call only.
  host.with_epoch([&](const trust::EpochSource& epochs) {
    std::ignore = store->produce(host.node().str(), epochs, std::move(notice));
  });
}

}  // namespace

RegistryWorker::RegistryWorker(RegistryHost& host, const PumpConfig& config)
    : host_(host),
      cadence_(config.registry_period),
      evict_after_ms_(config.registry_evict_after_ms) {}

bool RegistryWorker::poll_wake() { return consume_trigger(peer::advertise_now_file(host_.home())); }

void RegistryWorker::pre_round(const RoundCtx& /*round*/) {
  // The stores are read afresh: a removal may have come after the round began.
  host_.consume_repair_evictions();
  drop_disowned();
  host_.evict_silent_peers_at(evict_after_ms_, os::now_ms());
  host_.evict_aged_offline_rows_at(evict_after_ms_, os::now_ms());
  rotate_due_seeds();
  // Built after the drops and evictions, so that it rests on the cleaned registry. The gate is
  // loaded once and then serves each step of the round.
  feed_ = host_.advertise_local();
  gate_ = trust::DiscoverGate::load(host_.home());
}

// A store that cannot be read just now disowns nothing: it would pass for one that holds no subnet.
void RegistryWorker::drop_disowned() {
  const auto subnets = trust::SubnetStore::load_checked(host_.home());
  const auto roster = trust::RosterStore::load_checked(host_.home());
  if (subnets && roster) host_.drop_disowned(*subnets, *roster);
}

// A rotation is cleared only once its seed is on the disk; one that cannot be saved stays due.
void RegistryWorker::rotate_due_seeds() {
  const Home& home = host_.home();
  // Looked up first without an update, so a round with nothing due does not rewrite the pending
  // store. The list is taken again inside, where it may have changed.
  if (trust::RotationPending::load(home).due_subnets(os::now_ms()).empty()) return;
  std::vector<SubnetName> incomplete;
  const auto saved = trust::RotationPending::update(home, [&](trust::RotationPending& pending) {
    const auto due = pending.due_subnets(os::now_ms());
    const auto rotated = trust::SubnetStore::update(home, [&](trust::SubnetStore& store) {
      for (const SubnetName& subnet : due) {
        const auto admin = pending.parked_admin(subnet);
        // Read before rotate_seed changes the record. A subnet that had an admin seed but has none
        // parked counts as incomplete; one that had no admin seed does not.
        const bool had_admin = store.find(subnet) && store.find(subnet)->admin_seed_hex;
        const auto record = store.rotate_seed(subnet, admin);
        if (record) {
          os::report("SEED_ROTATED:{}:epoch={} (revoke window closed)", subnet, record->epoch);
          if (!admin && had_admin) incomplete.push_back(subnet);
        } else {
          // A skipped subnet does not fail the update, so it is cleared below with the others. One
          // that is no longer held would otherwise come due in each round.
          os::report("SEED_ROTATE_SKIP:{}: {}", subnet, record.error().text);
        }
      }
    });
    // No new seed has been stored, so nothing is cleared from pending, and no notice may go out
    // about a rotation that did not happen.
    if (!rotated) {
      os::report("SEED_ROTATE_FAIL: {}", rotated.error().text);
      incomplete.clear();
      return;
    }
    for (const SubnetName& subnet : due) pending.clear(subnet);
  });
  if (!saved) os::report("SEED_ROTATE_FAIL: {}", saved.error().text);
  for (const SubnetName& subnet : incomplete) notify_incomplete_rotation(host_, subnet);
}

Result<> RegistryWorker::peer_step(const PeerIo& peer, const SubnetName& subnet, const NodeId& node,
                                   const RoundCtx& /*round*/) {
  if (!gate_) gate_ = trust::DiscoverGate::load(host_.home());
  const std::string bytes = disclosable_lines(feed_, subnet, node, *gate_);
  if (bytes.empty()) return {};
  return peer.push_feed(bytes);
}

std::string disclosable_lines(const std::vector<peer::RegistryFeedRecord>& feed,
                              const SubnetName& subnet, const NodeId& peer,
                              const trust::DiscoverGate& gate) {
  std::string lines;
  for (const peer::RegistryFeedRecord& record : feed) {
    // Null for a label, which is passed on without asking the gate. std::get throws if the record
    // is of some third kind.
    const auto* row = std::get_if<peer::RegistryUpdate>(&record);
    const SubnetName& of = row ? row->subnet : std::get<peer::NodeLabelUpdate>(record).subnet;
    if (of != subnet || (row && !gate.discloses(row->endpoint_id, peer))) continue;
    lines += peer::encode_line(record);
  }
  return lines;
}

}  // namespace kiv::replication
