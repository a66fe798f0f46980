// `kiv node status`: what is gathered, and its two views. It never starts the daemon.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/family.h"
#include "app/cli/peer_health.h"
#include "base/json/value.h"
#include "core/context/index_stats.h"
#include "core/home/perch_entries.h"
#include "core/peer/pump_health.h"
#include "core/peer/subnet_size.h"
#include "link/ipc/control_messages.h"
#include "link/ipc/net_messages.h"

namespace kiv::cli {

// What the broker answered. A refusal of either image's query is an answer, without an image.
struct BrokerFacts {
  bool running = false;
  bool image_answered = false;
  std::optional<ipc::BrokerImageReply> image;
  std::optional<ipc::NetStatusReply> net;
  std::uint64_t net_answered_ms = 0;  // When the daemon said what its connections show.
  std::optional<ipc::StallEvictsReply> stall_evicts;
  std::optional<std::string> coordinator_version;

  std::optional<std::uint32_t> pid() const { return image ? image->supervisor_pid : std::nullopt; }
  std::optional<bool> net_up() const {
    return running ? std::optional(!net || net->enabled) : std::nullopt;
  }
};

struct NodeStatus {
  struct Subnet {
    std::string name;
    peer::SubnetSize size;
  };

  BrokerFacts broker;
  std::optional<os::Pid> recorded_pid;
  // Set when no daemon answered: the recorded one is this home's, in another network namespace.
  bool recorded_elsewhere = false;
  std::optional<std::uint64_t> pump_heartbeat_ms;  // Only of a running daemon.
  std::uint64_t pump_period_ms = 0;
  std::optional<peer::PumpHealth> peer_health;
  std::optional<context::IndexWriterStats> project_index;
  std::optional<std::string> node_key_error;  // Why this node has no identity, when it has none.
  std::optional<bool> managed_active;         // None unless a service manager is in charge.
  std::optional<std::string_view> boot_hint;  // Of a unit that serves another state home.
  std::vector<Subnet> subnets;
  std::vector<home::PerchEntry> endpoints;
  std::map<std::string, std::string> node_labels;  // By key: the names that peers go by.
};

// The document of `--json`. What is unknown is null; what only a newer daemon tells, or only a
// daemon with a network, is left out when it is not told.
struct StatusDocument {
  struct Subnet {
    std::string name;
    std::uint64_t nodes = 0;
    std::uint64_t endpoints = 0;
  };
  struct PeerPath {
    json::Value node;  // As the daemon gave it.
    std::string path;
    std::optional<std::uint64_t> unanswered_ms;  // While the peer leaves the path unanswered.
  };

  bool running = false;
  std::optional<std::string> pid;
  // Set when the daemon runs where this command's sockets do not reach: nothing else is known.
  std::optional<bool> out_of_reach;
  std::optional<bool> net_up;
  std::optional<std::string> net_bind_failure;
  std::optional<std::uint64_t> pump_heartbeat_ms;
  std::optional<std::string> managed_by;
  std::optional<bool> managed_active;
  std::vector<Subnet> subnets;
  std::vector<home::PerchEntry> local_endpoints;
  // Of the daemon.
  std::optional<std::string> broker_image;
  std::optional<bool> broker_stale;
  std::optional<std::string> coordinator_image;
  std::optional<bool> coordinator_stale;
  std::optional<std::uint64_t> stall_evict_count;
  std::optional<std::uint64_t> stall_evict_last_ms;
  std::optional<context::IndexWriterStats> project_index;
  PeerHealthMembers peer_health;
  // Of its network.
  std::optional<json::Value> self_addr;
  std::optional<std::string> home_relay;
  // Each relay server that the node was given: the allocation that holds, or why none does.
  std::optional<std::vector<ipc::RelayReport>> relays;
  std::optional<std::string> node_id_hex;
  std::optional<std::vector<PeerPath>> peer_paths;
};

const json::Shape<StatusDocument::Subnet>& shape_of(json::For<StatusDocument::Subnet>);
const json::Shape<StatusDocument::PeerPath>& shape_of(json::For<StatusDocument::PeerPath>);
const json::Shape<StatusDocument>& shape_of(json::For<StatusDocument>);

std::string status_text(const NodeStatus& status, std::uint64_t now_ms);
StatusDocument status_json(const NodeStatus& status);

int cmd_daemon_status(const Invocation& call);

}  // namespace kiv::cli
