// Whether an endpoint whose session the daemon hosted still has it. Only the daemon corrects the
// record, whose "online" would otherwise outlast a daemon that stopped and took its sessions along.
#pragma once

#include <optional>

#include "core/home/home.h"
#include "core/home/info.h"
#include "core/home/perch_entries.h"

namespace kiv::endpoint {

// For one look at many perches: whether a daemon holds the home is asked once, when first needed.
class HostedLiveness {
 public:
  explicit HostedLiveness(const Home& home) : home_(home) {}

  // An endpoint that its record calls online, whose session ran in the daemon's terminals, is not
  // alive when no daemon holds the home and the session's first process is gone. The record is
  // left as it is: the next daemon's live host corrects it.
  void settle(home::PerchEntry& entry, const std::optional<home::InfoJson>& info);

 private:
  bool daemon_holds_home();

  const Home& home_;
  std::optional<bool> daemon_holds_;
};

}  // namespace kiv::endpoint
