// `kiv subnet status`: what is gathered, and its two views.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "core/peer/pump_health.h"
#include "core/peer/subnet_size.h"
#include "core/trust/inbound.h"
#include "core/trust/subnet_store.h"
#include "service/membership/node_rows.h"

namespace kiv::cli::subnet {

struct SubnetStatusRow {
  SubnetName name;
  peer::SubnetSize size;
  std::optional<trust::Mode> declared_mode;
  std::optional<std::string> captured_mode;
  bool captured_unknown = false;  // The access store could not be read.
  std::optional<trust::DeclaredSeen> pending;
  std::vector<membership::NodeRow> nodes;  // Only with --nodes.
};

struct SubnetStatus {
  std::vector<SubnetStatusRow> subnets;
  bool daemon_running = false;
  std::optional<std::uint64_t> stalled_ms;  // Since the last round of a pump that has stalled.
  std::optional<peer::PumpHealth> peer_health;
  trust::InboundVerdict inbound;
};

enum class StatusView {
  summary,
  summary_with_hints,
  one_subnet,
  nodes,
};

std::string status_text(const SubnetStatus& status, StatusView view, std::uint64_t now_ms);
json::Object status_json(const SubnetStatus& status);

}  // namespace kiv::cli::subnet
