// The I/O bus. An I/O event is one thing that crossed an endpoint's boundary; whoever sees one
// publishes it, and each sink takes it in turn, on the publisher's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/clock.h"
#include "core/home/home.h"
#include "core/protocol/event.h"

namespace kiv::mail {

struct IoEvent {
  PerchName endpoint;
  std::string kind;     // One of protocol::io_kinds or protocol::boundary_kinds.
  std::string payload;  // Of any size.
  std::optional<std::string> peer;
  std::optional<std::string> msg_id;
  std::optional<std::uint64_t> digest_seq;
  bool mid = false;  // A span from the middle of a turn.
  // The payload as its publisher parsed it, where it did, so that no sink parses it again. Borrowed
  // while the event is published.
  const protocol::ParsedEvent* parsed = nullptr;
};

struct IoSink {
  std::string_view name;  // A literal.
  std::function<Result<>(const Home& home, const IoEvent& event, std::uint64_t at_ms)> accept;
};

struct SinkOutcome {
  std::string_view name;
  Result<> result;
};

class IoBus {
 public:
  void register_sink(IoSink sink) { sinks_.push_back(std::move(sink)); }

  // Offers the event to every sink in order, whatever the earlier ones answered.
  std::vector<SinkOutcome> publish(const Home& home, const IoEvent& event,
                                   std::uint64_t at_ms) const;

 private:
  std::vector<IoSink> sinks_;
};

// For a higher module's sink. A program calls it as it starts, before it has other threads.
void join_default_bus(IoSink sink);

// Publishes on the default bus. A sink that fails gets an IO_SINK_WARN line, and no more.
void publish_io(const Home& home, const IoEvent& event,
                const os::Clock& clock = os::system_clock());

// The same for a message: "MSG_OUT" with the target as peer, or "MSG_IN" with the sender. The
// endpoint may be a label of the sender's choosing; one that cannot name a perch is passed over.
void publish_msg_io(const Home& home, std::string_view endpoint, std::string_view kind,
                    std::string_view peer, std::string_view event_text,
                    const os::Clock& clock = os::system_clock());
// The same, for a sender that knows the message's id and need not look for it in the text.
void publish_msg_io(const Home& home, std::string_view endpoint, std::string_view kind,
                    std::string_view peer, std::string_view event_text,
                    std::optional<std::string_view> msg_id,
                    const os::Clock& clock = os::system_clock());

// The same, for a sender that parsed the event: its id and its body are taken from that.
void publish_msg_io(const Home& home, std::string_view endpoint, std::string_view kind,
                    std::string_view peer, std::string_view event_text,
                    const protocol::ParsedEvent& parsed,
                    const os::Clock& clock = os::system_clock());

// The "msg-id" attribute, when the text is an event that has one.
std::optional<std::string> msg_id_of(std::string_view event_text);

}  // namespace kiv::mail
