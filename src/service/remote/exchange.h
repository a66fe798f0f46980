// One request and at most one reply, on a stream of their own. Every cross-node verb is made of it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/peer/ndjson.h"
#include "link/ipc/broker_client.h"

namespace kiv::remote {

struct Question {
  std::string_view purpose;  // "a cross-node knock"
  std::string line;
  std::optional<ipc::Operation> opening;   // Has the broker open the stream only once.
  bool traced = false;                     // Its stages show in the roster trace.
  std::optional<std::uint64_t> stream_id;  // Opened already, with the dial.
};

enum class Ending {
  answered,
  no_reply,     // The peer ended the stream: this is how a gate refuses.
  peer_silent,  // It said nothing for ten seconds, or for the client's bound if that is less.
};

// Offers the peer's lines to `is_reply` until it takes one. The client must have a call bound.
Result<Ending> exchange(ipc::BrokerClient& broker, std::uint64_t conn_id, const Question& question,
                        const std::function<bool(std::string_view line)>& is_reply);

template <class Reply>
struct Answer {
  std::optional<Reply> reply;
  bool peer_silent = false;
};

// The same, decoded. Name the family too when the reply is one kind of it.
template <class Reply, class Family = Reply>
Result<Answer<Reply>> ask(ipc::BrokerClient& broker, std::uint64_t conn_id,
                          const Question& question) {
  Answer<Reply> answer;
  const auto keep_reply = [&](std::string_view line) {
    auto record = json::read<Family>(line);
    if (!record) return false;
    if constexpr (std::is_same_v<Reply, Family>) {
      answer.reply = *std::move(record);
    } else if (auto* reply = std::get_if<Reply>(&*record)) {
      answer.reply = std::move(*reply);
    }
    return answer.reply.has_value();
  };
  const Ending ending = KIV_TRY(exchange(broker, conn_id, question, keep_reply));
  answer.peer_silent = ending == Ending::peer_silent;
  return answer;
}

}  // namespace kiv::remote
