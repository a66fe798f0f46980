/*
 * Carries an I/O event from its publisher to the sinks. The message overloads meet in one function
 * that checks the endpoint and builds the event, which then goes to a bus put together for that
 * one publication. The sinks that joined come first, followed by the two built in here: one keeps
 * the last message each way, the other appends to the perch's log. Failures come back as outcomes
 * and are reported, not returned to the publisher.
 */
#include "core/mail/io_bus.h"

#include "base/os/output.h"
#include "core/home/perch.h"
#include "core/mail/io_log.h"
#include "core/mail/last_message.h"
#include "core/protocol/event.h"
#include "core/protocol/event_kinds.h"

namespace kiv::mail {
namespace {

Result<> keep_last_message(const Home& home, const IoEvent& event, std::uint64_t at_ms) {
  // Other kinds, such as "TOOL_USE", count as success, so they cause no warning.
  if (event.kind != "MSG_IN" && event.kind != "MSG_OUT") return {};
  const auto direction = event.kind == "MSG_IN" ? Direction::inbound : Direction::outbound;
  return lastmsg::record_at(home::Perch(home, event.endpoint), direction, event.peer, event.payload,
                            at_ms, event.parsed);
}

Result<> append_to_log(const Home& home, const IoEvent& event, std::uint64_t at_ms) {
  const auto payload = protocol::bound_payload(event.payload);
  // The row leaves `seq` unset, since the log assigns it. The id comes from the event and not from
  // the bounded text, so a cut payload does not lose it.
  const IoLogRow row{.at_ms = at_ms,
                     .kind = event.kind,
                     .payload = std::string(payload.text),
                     .truncated = payload.truncated,
                     .digest_seq = event.digest_seq,
                     .peer = event.peer,
                     .msg_id = event.msg_id,
                     .mid = event.mid};
  KIV_TRY(iolog::append_at(home::Perch(home, event.endpoint), row));
  return {};
}

IoBus& joined_sinks() {
  // Built on first use, so a sink can join however early the program calls. Nothing here guards
  // the list against a join during a publication.
  static IoBus bus;
  return bus;
}

// The sinks that joined, then "last-msg" and "io-log".
IoBus default_bus() {
  // A copy: registering the built-in sinks on the shared bus itself would add them again with
  // every event.
  IoBus bus = joined_sinks();
  bus.register_sink({"last-msg", keep_last_message});
  bus.register_sink({"io-log", append_to_log});
  return bus;
}

}  // namespace

std::vector<SinkOutcome> IoBus::publish(const Home& home, const IoEvent& event,
                                        std::uint64_t at_ms) const {
  std::vector<SinkOutcome> outcomes;
  outcomes.reserve(sinks_.size());
  for (const IoSink& sink : sinks_)
    outcomes.push_back({sink.name, sink.accept(home, event, at_ms)});
  return outcomes;
}

void join_default_bus(IoSink sink) { joined_sinks().register_sink(std::move(sink)); }

void publish_io(const Home& home, const IoEvent& event, const os::Clock& clock) {
  // The clock is read once, so all sinks get the same time for the event. The outcomes outlive the
  // bus that made them, which is why a sink's name has to be a literal.
  for (const auto& [sink, result] : default_bus().publish(home, event, clock.now_ms())) {
    if (!result) os::report("IO_SINK_WARN:{}: {}", sink, result.error());
  }
}

void publish_msg_io(const Home& home, std::string_view endpoint, std::string_view kind,
                    std::string_view peer, std::string_view event_text, const os::Clock& clock) {
  publish_msg_io(home, endpoint, kind, peer, event_text, msg_id_of(event_text), clock);
}

namespace {

void publish_msg(const Home& home, std::string_view endpoint, std::string_view kind,
                 std::string_view peer, std::string_view event_text,
                 std::optional<std::string_view> msg_id, const protocol::ParsedEvent* parsed,
                 const os::Clock& clock) {
  auto name = PerchName::parse(endpoint);
  // Beside the perches lie dot files, such as the address registry: a folder would displace one.
  if (!name || endpoint.starts_with('.')) return;
  // The event owns copies of its strings, but `parsed` stays the caller's. That suffices because
  // the sinks run before this call returns; a sink that kept the event for later would hold a
  // dangling pointer.
  const IoEvent event{.endpoint = *std::move(name),
                      .kind = std::string(kind),
                      .payload = std::string(event_text),
                      .peer = std::string(peer),
                      .msg_id = msg_id ? std::optional<std::string>(*msg_id) : std::nullopt,
                      .parsed = parsed};
  publish_io(home, event, clock);
}

}  // namespace

void publish_msg_io(const Home& home, std::string_view endpoint, std::string_view kind,
                    std::string_view peer, std::string_view event_text,
                    std::optional<std::string_view> msg_id, const os::Clock& clock) {
  publish_msg(home, endpoint, kind, peer, event_text, msg_id, nullptr, clock);
}

void publish_msg_io(const Home& home, std::string_view endpoint, std::string_view kind,
                    std::string_view peer, std::string_view event_text,
                    const protocol::ParsedEvent& parsed, const os::Clock& clock) {
  publish_msg(home, endpoint, kind, peer, event_text, parsed.attr("msg-id"), &parsed, clock);
}

std::optional<std::string> msg_id_of(std::string_view event_text) {
  const auto event = protocol::parse_event(event_text);
  // Empty both when the text is no event and when the event lacks the attribute. The id is given
  // as a string of its own, since the parsed event ends here.
  return event ? std::optional<std::string>(event->attr("msg-id")) : std::nullopt;
}

}  // namespace kiv::mail
