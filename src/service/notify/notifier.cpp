#include "service/notify/notifier.h"

#include "core/mail/deliver.h"
#include "core/peer/snapshots.h"
#include "core/protocol/event.h"
#include "core/trust/gate.h"
#include "service/notify/commands.h"
#include "service/roads/roads.h"

namespace kiv::notify {

Result<Notifier> Notifier::open(const Home& home, const os::Clock& clock) {
  return Notifier(home, clock, KIV_TRY(mail::NotifStore::open(home)));
}

Result<Produced> Notifier::produce_and_first_fire(const NodeId& own_node, mail::Notice notice) {
  const auto epochs = trust::EpochSource::load(home_);
  auto row = KIV_TRY(
      with_context("notif produce", store_.produce(own_node, epochs, std::move(notice), *clock_)));
  auto outcome = KIV_TRY(first_fire(row));
  return Produced{std::move(row), std::move(outcome)};
}

Result<FirstFireOutcome> Notifier::first_fire(const mail::NotifRow& row) {
  using enum FirstFireOutcome::Kind;
  if (row.has_expired(clock_->now_ms())) {
    KIV_TRY(with_context("expire dismiss", store_.dismiss(row.notif_id)));
    return FirstFireOutcome{expired};
  }
  const auto target = choose_target(row);
  if (!target) return FirstFireOutcome{no_target};
  if (target->remote_node) return FirstFireOutcome{routed, target};
  const Delivery delivery = KIV_TRY(surface(target->endpoint_id, row));
  return FirstFireOutcome{surfaced, target, delivery};
}

Result<std::vector<ResurfaceOutcome>> Notifier::resurface_at_boundary(const PerchName& id,
                                                                      std::uint64_t min_gap_ms) {
  std::vector<ResurfaceOutcome> outcomes;
  for (const auto& subnet : policy_.subnets) {
    KIV_TRY(with_context("expire_due", store_.expire_due(subnet.name, clock_->now_ms())));
    auto rows = KIV_TRY(with_context("undismissed", store_.undismissed(subnet.name)));
    for (mail::NotifRow& row : rows) {
      const auto kind = judge(id, row, min_gap_ms);
      std::optional<Delivery> delivery;
      if (kind == ResurfaceOutcome::Kind::surfaced) delivery = KIV_TRY(surface(id, row));
      outcomes.push_back({kind, std::move(row), delivery});
    }
  }
  return outcomes;
}

std::optional<PresenceTarget> Notifier::choose_target(const mail::NotifRow& row) const {
  if (row.scope == mail::NotifScope::node) {
    if (row.to_id) return addressed_target(home_, {}, policy_, row.subnet, *row.to_id);
    return most_recently_active_on_node(home_, policy_, row.subnet);
  }
  const auto snapshots = peer::load_registry_snapshots(home_);
  if (row.to_id) return addressed_target(home_, snapshots, policy_, row.subnet, *row.to_id);
  return most_recently_active_in_subnet(home_, snapshots, policy_, row.subnet);
}

ResurfaceOutcome::Kind Notifier::judge(const PerchName& id, const mail::NotifRow& row,
                                       std::uint64_t min_gap_ms) const {
  using enum ResurfaceOutcome::Kind;
  if (!policy_.visible(id, row.subnet)) return hidden;
  if (row.to_id && *row.to_id != id.str()) return not_addressed;
  if (row.seen.contains(id.str())) return already_seen;
  if (os::age_ms(row.last_surfaced_ms, clock_->now_ms()) < min_gap_ms) return too_soon;
  return surfaced;
}

Result<Delivery> Notifier::deliver_notify_quiet(const PerchName& id,
                                                const mail::NotifRow& row) const {
  const auto verdict = trust::admit_local_delivery(home_, id, "MSG", std::nullopt, *clock_);
  if (verdict == trust::GateVerdict::refused) return Delivery::refused;
  const std::string event = protocol::compose_typed_event(
      "notify", {{"from", row.from_id}, {"notif_id", row.notif_id}, {"subnet", row.subnet}},
      row.body);
  if (!mail::is_reachable(home_, id)) return Delivery::no_perch;
  KIV_TRY(roads::deliver(home_, roads::sent_here,
                         {.to = id,
                          .from = row.from_id,
                          .body = event,
                          .spool = {.window = home::DeliveryWindow::active_only}}));
  return Delivery::spooled;
}

// A spool that fails leaves the row unseen, so that the endpoint's next boundary tries again.
Result<Delivery> Notifier::surface(const PerchName& id, const mail::NotifRow& row) {
  const Delivery delivery = KIV_TRY(with_context("deliver", deliver_notify_quiet(id, row)));
  KIV_TRY(with_context("mark seen", store_.mark_seen(row.notif_id, id)));
  KIV_TRY(with_context("touch surfaced", store_.touch_surfaced(row.notif_id, clock_->now_ms())));
  render_via_shell_notif_templates(home_, id, row);
  return delivery;
}

}  // namespace kiv::notify
