// The inbound half of registry replication: the server of a stream on which a peer pushes its
// rows and its label.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "service/dispatch/family_table.h"
#include "service/replication/registry_host.h"

namespace kiv::replication {

struct FeedBatch {
  std::vector<peer::NodeLabelUpdate> labels;
  std::vector<peer::RegistryUpdate> rows;

  std::size_t size() const { return labels.size() + rows.size(); }
};

// Merges one batch, and rests each local endpoint that has come online on the sender: one
// endpoint is live on one node. `shifted` holds the ids of this stream already seen to, and gains
// those of this batch. Gives the number of records in the batch.
std::size_t commit_feed_batch(RegistryHost& host, const NodeId& sender,
                              const RegistryGatePolicy& policy, const FeedBatch& batch,
                              std::vector<PerchName>& shifted);

// Reads the stream to its end, applying it in batches of a bounded size.
dispatch::Server registry_feed_server(std::shared_ptr<RegistryHost> host);

}  // namespace kiv::replication
