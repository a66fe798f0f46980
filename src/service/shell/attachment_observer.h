// Who is attached to an owner's session, told to each of its online shells as an attach frame in
// the drive hub; and, for an endpoint that nobody has watched for five minutes, a notice that its
// output may be unseen, with another once someone attaches again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/home/home.h"
#include "service/broker/output_log.h"
#include "service/broker/seats.h"

namespace kiv::shell {

using AttachmentSnapshot = std::map<std::string, broker::Attachment>;

enum class AwayNotice { away, back };

// The one node whose number of seats differs, if only one does.
std::optional<std::string> changed_node(const broker::Attachment& before,
                                        const broker::Attachment& now);

// For one thread.
class AttachmentObserver {
 public:
  AttachmentObserver(Home home, std::function<AttachmentSnapshot()> snapshot)
      : home_(std::move(home)), snapshot_(std::move(snapshot)) {}

  // Looks every two seconds, and as soon as the edge says that a seat changed. Never returns.
  void run(broker::AttachEdge& edge);

  // Pushes an attach frame to each shell whose view changed. How many.
  std::size_t observe_once(const AttachmentSnapshot& snapshot);
  // The notices that are due now, by endpoint id.
  std::vector<std::pair<AwayNotice, std::string>> plan_away(std::uint64_t now_ms,
                                                            const AttachmentSnapshot& snapshot);

 private:
  struct Seen {
    std::string token;
    broker::Attachment attachment;
  };
  struct Away {
    std::optional<std::uint64_t> unattached_since;
    bool away = false;
  };

  void pass();

  Home home_;
  std::function<AttachmentSnapshot()> snapshot_;
  std::map<std::pair<std::string, std::string>, Seen> memory_;
  std::map<std::string, Away> away_;
};

void deliver_away_notice(const Home& home, AwayNotice notice, std::string_view endpoint);

}  // namespace kiv::shell
