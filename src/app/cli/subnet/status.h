// `kiv subnet status`: what is gathered, and its two views.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/peer_health.h"
#include "base/json/fwd.h"
#include "core/peer/pump_health.h"
#include "core/peer/subnet_size.h"
#include "core/trust/inbound.h"
#include "core/trust/join_pauses.h"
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
  std::vector<membership::NodeRow> nodes;        // Only with --nodes.
  std::optional<trust::JoinPause> joins_paused;  // By the daemon that runs, after wrong codes.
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

// The document of `--json`. A subnet's modes are left out where they are not known.
struct StatusDocument {
  struct Node {
    std::string node;
    std::optional<std::string> label;
    std::uint64_t active = 0;
    std::uint64_t total = 0;
    bool online = false;
  };
  struct Subnet {
    std::string name;
    std::uint64_t node_count = 0;
    std::uint64_t endpoint_count = 0;
    std::vector<Node> nodes;
    std::optional<trust::Mode> declared_mode;
    std::optional<std::string> captured_mode;
    std::optional<trust::Mode> pending_declared_mode;
    std::optional<std::uint64_t> pending_seen_ms;
    std::optional<trust::JoinPause> joins_paused;
  };

  bool daemon_running = false;
  std::vector<Subnet> subnets;
  PeerHealthMembers peer_health;
  trust::InboundVerdict inbound;
};

const json::Shape<StatusDocument::Node>& shape_of(json::For<StatusDocument::Node>);
const json::Shape<StatusDocument::Subnet>& shape_of(json::For<StatusDocument::Subnet>);
const json::Shape<StatusDocument>& shape_of(json::For<StatusDocument>);

std::string status_text(const SubnetStatus& status, StatusView view, std::uint64_t now_ms);
StatusDocument status_json(const SubnetStatus& status);

}  // namespace kiv::cli::subnet
