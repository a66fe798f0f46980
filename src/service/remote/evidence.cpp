#include "service/remote/evidence.h"

#include <algorithm>
#include <utility>

#include "base/json/names.h"
#include "base/os/clock.h"
#include "core/trust/access_store.h"
#include "core/trust/contacts.h"
#include "core/trust/knock_store.h"

namespace kiv::remote {
namespace {

using Kind = Evidence::Kind;

constexpr std::uint64_t minute_ms = 60'000;
constexpr std::uint64_t hour_ms = 60 * minute_ms;
constexpr std::uint64_t day_ms = 24 * hour_ms;
constexpr std::uint64_t traffic_counts_ms = 14 * day_ms;

std::string_view fate_of(const trust::Knock& knock, const trust::KnockStore& store) {
  if (knock.target_node) {
    const auto spent_by_receipt = [&](const trust::MutualPreAuth& armed) {
      return armed.kind == trust::PreAuthKey::knock && armed.consumed && armed.key_id == knock.id;
    };
    return std::ranges::any_of(store.pre_auths, spent_by_receipt)
               ? "they approved (answer receipt proven here)"
               : "no answer has reached this node";
  }
  if (knock.receipt_ms) return "they approved";
  return knock.state == trust::KnockState::denied ? "they declined" : "not answered yet";
}

}  // namespace

std::string_view Evidence::provenance() const {
  switch (kind) {
    case Kind::knock: return "invited-outbound";
    case Kind::access_rule: return "admits-inbound";
    case Kind::traffic: return "recent-traffic";
  }
  std::unreachable();
}

std::vector<Evidence> raw_evidence(const Home& home, std::uint64_t now_ms) {
  std::vector<Evidence> all;
  for (std::string& id : trust::AccessStore::peek(home).sender_endpoint_rule_ids()) {
    all.push_back({std::move(id), Kind::access_rule, "this node's own rules name them"});
  }
  for (const trust::ContactRow& row : trust::ContactLedger::load(home).rows) {
    const std::uint64_t age = os::age_ms(row.last_seen_ms, now_ms);
    if (age > traffic_counts_ms) continue;
    all.push_back({row.endpoint, Kind::traffic,
                   fmt::format("{} traffic {}", json::name_of(row.direction), ago(age)), row.node});
  }
  const auto store = trust::KnockStore::load(home);
  for (const trust::Knock& knock : store.knocks) {
    if (!knock.outbound) continue;
    all.push_back({knock.target, Kind::knock,
                   fmt::format("we knocked them; {}", fate_of(knock, store)), knock.target_node});
  }
  return all;
}

std::vector<Evidence> merge_evidence(std::vector<Evidence> all) {
  std::ranges::stable_sort(all, {}, &Evidence::id);
  std::vector<Evidence> merged;
  for (Evidence& row : all) {
    if (merged.empty() || merged.back().id != row.id) {
      merged.push_back(std::move(row));
      continue;
    }
    Evidence& kept = merged.back();
    if (row.kind < kept.kind) std::swap(row, kept);
    if (!kept.node) kept.node = std::move(row.node);
  }
  return merged;
}

std::vector<Evidence> gather_unlisted(const Home& home, const peer::Exclusions::Ids& listed,
                                      const peer::Exclusions& exclusions, std::uint64_t now_ms) {
  std::vector<Evidence> all = raw_evidence(home, now_ms);
  std::erase_if(all, [&](const Evidence& row) {
    return listed.contains(row.id) || exclusions.anywhere(row.id);
  });
  return merge_evidence(std::move(all));
}

std::optional<std::string> route_node_for(std::string_view id, std::vector<Evidence> all) {
  std::erase_if(all, [&](const Evidence& row) { return row.id != id; });
  if (all.empty()) return std::nullopt;
  return merge_evidence(std::move(all)).front().node;
}

std::string ago(std::uint64_t age_ms) {
  if (age_ms < minute_ms) return "just now";
  if (age_ms < hour_ms) return fmt::format("{}m ago", age_ms / minute_ms);
  if (age_ms < day_ms) return fmt::format("{}h ago", age_ms / hour_ms);
  return fmt::format("{}d ago", age_ms / day_ms);
}

}  // namespace kiv::remote
