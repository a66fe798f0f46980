// A source of hints: it turns a node id into addresses that are worth a try. A new way to find
// peers is a new class here.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/os/clock.h"
#include "base/os/fd.h"
#include "link/transport/node_addr.h"

namespace kiv::transport {

// Only the packet loop calls it, so nothing here waits.
class HintSource {
 public:
  virtual ~HintSource() = default;

  // Asks once. A dial asks again for as long as it lasts.
  virtual void ask(const NodeId& id) = 0;
  // When one of these is readable, `receive` has work. They never change.
  virtual std::vector<os::FdRef> fds() const = 0;
  // What has been heard of any nodes, whether asked for or not. Anybody may have said it.
  virtual std::vector<NodeAddr> receive() = 0;
  // What it found of the node lately, for a new dial to try at once.
  virtual std::optional<NodeAddr> remembered(const NodeId&) { return std::nullopt; }

  // How long a dial that has nothing left to try waits for this source to find the node.
  virtual os::Duration patience() const { return std::chrono::seconds(3); }
  // Such a source is asked only about nodes whose known addresses are none or do not answer soon.
  virtual bool is_wide_area() const { return false; }
};

using HintSources = std::vector<std::unique_ptr<HintSource>>;

}  // namespace kiv::transport
