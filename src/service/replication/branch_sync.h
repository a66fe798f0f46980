// Branch sync: a node pulls the context branches that its peers may share with it, as one git
// bundle sent in base64 chunks over one stream, and merges them file by file. The server checks
// every branch against its policy; the requester merges only the branches that it asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context/sync_merge.h"
#include "core/peer/registry.h"
#include "link/ipc/broker_client.h"
#include "service/dispatch/family_table.h"
#include "service/replication/sync_policy.h"

namespace kiv::replication {

struct SyncPullReport {
  std::vector<context::ApplyReport> merged;  // In the order of the server's list.
  std::vector<std::string> denied;           // What the server refused.
};

// What to ask the peer for: the branches here that the policy shares with it, newest first, and
// then the endpoints of the subnet's registry that this node has no branch of.
Result<std::vector<std::string>> branches_to_pull(const context::BranchStore& store,
                                                  const SyncPolicy& policy,
                                                  std::string_view peer_node,
                                                  const peer::SubnetRegistry* registry);

// The part of a bundle's file name that a sync id gives: any byte but a letter, a digit or "-"
// becomes "_".
std::string bundle_stem(std::string_view sync_id);

// Pulls over a new stream of the connection, and merges what comes. The client must have a call
// bound: a peer that says nothing for that long, or 10 seconds, fails the pull. Merges made before
// a failure stay. Received bundles pass through `scratch_dir`, and never stay there.
Result<SyncPullReport> request_sync(ipc::BrokerClient& broker, std::uint64_t conn_id,
                                    const std::vector<std::string>& refs, ipc::Operation opening,
                                    const context::ContextStore& store, const Path& scratch_dir);

struct SyncServeKinds {
  struct Sent {
    std::uint64_t bytes = 0;
    std::vector<std::string> refs;
    std::vector<std::string> denied;
  };
  struct UpToDate {
    std::vector<std::string> denied;
  };
  // The bundle could not be made, and the peer was told.
  struct Failed {
    std::string text;
  };
  // The stream ended before a request came.
  struct Detached {};

  using Variant = std::variant<Sent, UpToDate, Failed, Detached>;
};
using SyncServeOutcome = peer::OneOf<SyncServeKinds>;

// For the dispatcher's log: `UpToDate { denied: [] }`, `Failed("…")`.
std::string outcome_text(const SyncServeOutcome& outcome);

// Answers the stream's first request. The bundle is made under `scratch_dir` in a file of this
// stream's own, which is removed however the serving ends. An error is the broker's or the disk's.
Result<SyncServeOutcome> serve_sync(dispatch::InboundStream& stream,
                                    const context::ContextStore& store, const SyncPolicy& policy,
                                    const Path& scratch_dir);

}  // namespace kiv::replication
