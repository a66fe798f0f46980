// Which server answers which family of inbound streams. The brain's main fills the table:
//
//   families.on(StreamFamily::knock, [home](InboundStream& stream) -> Result<std::string> {
//     auto knocks = stream.records<peer::KnockRecord>();
//     while (const auto knock = KIV_TRY(knocks.next())) ...
//     return fmt::format("knock feed: {} record(s)", count);
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/protocol/ids.h"
#include "link/ipc/stream_reader.h"
#include "service/dispatch/family.h"

namespace kiv::dispatch {

// What a server is given. It belongs to the server's thread.
struct InboundStream {
  ipc::BrokerClient&
      broker;  // A connection of its own, not yet subscribed, whose calls have a bound.
  std::uint64_t stream_id;
  NodeId peer;              // As the connection proved it; this node's own over the loopback.
  std::uint64_t floor_seq;  // The oldest chunk that the daemon still held.
  json::Value opener;       // The first line, which the stream's data begins with too.
  // All that the stream carried, when the peer had ended it after its first line: the records
  // are then read from here, and the broker is not asked for them.
  std::optional<std::string> whole = std::nullopt;

  // From the first line on. Workers are few, so a peer gets only so long to say what it wants.
  template <class Record>
  ipc::RecordReader<Record> records() const {
    using namespace std::chrono_literals;
    return {broker, stream_id, {.quiet_bound = 30s, .deadline = 10min, .whole = whole}};
  }

  // Neither waits for the broker: a refusal fails a later read.
  Result<> send(std::string_view bytes) const;
  // Sends the last bytes, if any, and ends this side.
  Result<> finish(std::string_view bytes = {}) const;
};

// Gives a few words on what it did, after which the stream is retired. After a failure the stream
// is served again from its start, up to three times in all. Several threads may run one at once.
using Server = std::function<Result<std::string>(InboundStream&)>;

class FamilyTable {
 public:
  // A family has one server: a second throws. The attach server goes in through attach_route.h.
  void on(StreamFamily family, Server server);

  // Null when it has none. Such a stream is turned away.
  const Server* find(StreamFamily family) const;

 private:
  std::map<StreamFamily, Server> servers_;
};

}  // namespace kiv::dispatch
