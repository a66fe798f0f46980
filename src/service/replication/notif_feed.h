// The notification feed, by which a subnet's notifications, and their dismissals, reach every
// member. Each node surfaces a notification that it learns of, once, to an endpoint of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "core/home/home.h"
#include "core/mail/notif_feed.h"
#include "service/dispatch/family_table.h"
#include "service/notify/policy.h"

namespace kiv::replication {

// The subnet's rows that may leave this node, oldest first.
Result<std::string> notif_feed_of(const Home& home, std::string_view subnet);

// The feeds of the subnets as last read, kept with what the database and its log looked like then,
// for the pump's thread: a feed is read again only where either has changed since, so that a node
// at rest opens no database each time that it pushes its feeds.
class KeptNotifFeeds {
 public:
  Result<std::string> feed_of(const Home& home, std::string_view subnet);

  // What the file system says of the database's two files, and when it was asked.
  struct Look {
    struct File {
      std::uint64_t size = 0, modified_ns = 0, inode = 0;
      bool operator==(const File&) const = default;
    };
    std::optional<File> database, log;
    std::uint64_t at_ns = 0;
  };

 private:
  struct Kept {
    Look look;
    std::string feed;
  };
  std::map<std::string, Kept, std::less<>> kept_;
};

// Merges the rows that `peer` may speak for, and surfaces those that are new here and undismissed.
// A merge that fails ends the batch, keeping what went before; a failure to surface is logged as
// NOTIF_FEED_SURFACE_FAIL and passed over. Gives the number of records judged.
Result<std::size_t> apply_notif_batch(const Home& home, const notify::NotifPolicy& policy,
                                      const NodeId& peer, std::span<const mail::NotifRecord> batch);

// Reads the stream to its end: "notif feed: 3 record(s)".
Result<std::string> serve_notif_feed(const Home& home, dispatch::InboundStream& stream);

}  // namespace kiv::replication
