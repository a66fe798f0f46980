#include "service/notify/knock_notice.h"

#include "core/peer/snapshots.h"
#include "core/trust/node_key.h"
#include "service/notify/notifier.h"

namespace kiv::notify {

std::optional<SubnetName> courtesy_subnet(const NotifSurfacePolicy& policy,
                                          const peer::Registries& snapshots, std::string_view party,
                                          std::optional<std::string_view> other_node) {
  const auto node = NodeId::parse(other_node.value_or(""));
  std::optional<SubnetName> first;
  for (const auto& subnet : policy.subnets) {
    if (!policy.visible(party, subnet.name)) continue;
    const auto snapshot = snapshots.find(subnet.name);
    if (node && snapshot != snapshots.end() &&
        snapshot->second.node_routability().contains(*node)) {
      return subnet.name;
    }
    if (!first) first = subnet.name;
  }
  return first;
}

Result<> notify_knock_party(const Home& home, KnockNotice notice, const os::Clock& clock) {
  auto notifier = KIV_TRY(with_context("notif store", Notifier::open(home, clock)));
  const auto identity =
      KIV_TRY(with_context("node identity", trust::load_or_create_node_key(home)));
  const auto subnet = courtesy_subnet(notifier.policy(), peer::load_registry_snapshots(home),
                                      notice.party, notice.other_node);
  if (!subnet) return fail(ErrorKind::not_found, "no member subnet surfaces {}", notice.party);

  mail::Notice addressed{.subnet = subnet->str(),
                         .kind = "knock",
                         .from_id = std::move(notice.from_id),
                         .to_id = std::move(notice.party),
                         .body = std::move(notice.body),
                         .scope = mail::NotifScope::node,
                         .coalesce_key = std::move(notice.coalesce_key)};
  KIV_TRY(notifier.produce_and_first_fire(identity.node_id(), std::move(addressed)));
  return {};
}

}  // namespace kiv::notify
