// A notification: a short notice for one endpoint, or for whichever is at work on a node or in a
// subnet. Its JSON form is what peers replicate.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "base/json/fwd.h"

namespace kiv::mail {

enum class NotifScope {
  subnet,
  node,  // It never leaves this node.
};

// What its producer decides. None of it changes afterwards.
struct Notice {
  std::string subnet;
  std::string kind;     // "consent", "rollback", "knock"…
  std::string from_id;  // An endpoint, or a service such as "kiv-update".
  std::optional<std::string> to_id;
  std::string body;
  NotifScope scope = NotifScope::subnet;
  // "<owner>:<key>". A notice dismisses the older ones of the same key, kind, scope and subnet.
  std::optional<std::string> coalesce_key;
  std::optional<std::uint64_t> expires_ms;

  bool operator==(const Notice&) const = default;
};

struct NotifRow : Notice {
  std::string notif_id;
  std::uint64_t created_ms = 0;
  // These three only move forward.
  bool dismissed = false;
  std::set<std::string> seen;          // The endpoints that were shown it.
  std::uint64_t last_surfaced_ms = 0;  // 0 for never.

  bool has_expired(std::uint64_t now_ms) const { return expires_ms && now_ms >= *expires_ms; }

  bool operator==(const NotifRow&) const = default;
};

const json::Names<NotifScope>& shape_of(json::For<NotifScope>);
const json::Shape<NotifRow>& shape_of(json::For<NotifRow>);

}  // namespace kiv::mail
