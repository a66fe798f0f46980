// An attachment's keys, typed into its session by the network host as they arrive on its stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/peer/attach.h"
#include "core/peer/ndjson.h"
#include "link/ipc/broker_conn.h"
#include "link/ipc/control_messages.h"

namespace kiv::broker {
class Broker;
}

namespace kiv::nethost {

// For the connection that serves the attachment and holds the session's controller seat: each key
// is typed as that connection's own KeysReq would be, asking it of the same seat and applying it
// once by its operation id. The connection still reads every record, and passes over the keys.
// For one thread at a time, the stream's reader.
class KeyGrant {
 public:
  KeyGrant(const std::shared_ptr<broker::Broker>& broker,
           const std::shared_ptr<ipc::BrokerConn>& conn, std::uint64_t session_id);

  bool is_for(const ipc::BrokerConn& conn) const { return &conn == conn_id_; }
  // None once it has gone.
  std::shared_ptr<ipc::BrokerConn> conn() const { return conn_.lock(); }

  // Types the keys whose records these bytes complete, up to the first request record. Gives the
  // refusal that a key met, which the connection is to hear: neither that key nor any later one is
  // typed.
  std::optional<ipc::ErrorEvent> feed(std::string_view bytes);
  // Nothing more is typed.
  bool lapsed() const { return lapsed_; }
  // It is fed the stream from its first byte, whose request was the connection's before the grant.
  void from_start() { from_start_ = true; }

 private:
  const std::weak_ptr<broker::Broker> broker_;
  const std::weak_ptr<ipc::BrokerConn> conn_;
  const ipc::BrokerConn* const conn_id_;
  const std::uint64_t session_id_;
  peer::NdjsonDecoder<peer::AttachRecord> records_;
  bool lapsed_ = false;
  bool first_ = true;
  bool from_start_ = false;
};

}  // namespace kiv::nethost
