#include "service/nethost/key_grant.h"

#include <utility>
#include <variant>

#include "base/text/encoding.h"
#include "service/broker/broker.h"
#include "service/broker/typing.h"

namespace kiv::nethost {

KeyGrant::KeyGrant(const std::shared_ptr<broker::Broker>& broker,
                   const std::shared_ptr<ipc::BrokerConn>& conn, std::uint64_t session_id)
    : broker_(broker), conn_(conn), conn_id_(conn.get()), session_id_(session_id) {}

std::optional<ipc::ErrorEvent> KeyGrant::feed(std::string_view bytes) {
  if (lapsed_) return std::nullopt;
  for (const peer::AttachRecord& record : records_.push(bytes)) {
    const bool first = std::exchange(first_, false);
    // A request asks for a seat anew, and what follows it is the connection's to judge.
    if (std::holds_alternative<peer::AttachRecord::Request>(record)) {
      if (first && from_start_) continue;  // The one that opened the stream.
      lapsed_ = true;
      return std::nullopt;
    }
    const auto* input = std::get_if<peer::AttachRecord::Input>(&record);
    if (!input) continue;
    const auto broker = broker_.lock();
    const auto conn = conn_.lock();
    auto keys = text::base64_decode(input->data_b64);
    // The connection ends an attachment whose keys do not decode.
    if (!broker || !conn || !keys) {
      lapsed_ = true;
      return std::nullopt;
    }
    const auto typed = broker::type_keys(
        *broker, conn, {session_id_, *std::move(keys), input->op_id, ipc::Minter::rc});
    if (!typed) {
      lapsed_ = true;
      return ipc::ErrorEvent::of(typed.error());
    }
  }
  return std::nullopt;
}

}  // namespace kiv::nethost
