#include "link/ipc/broker_event.h"

#include "link/ipc/raw_frames.h"

namespace kiv::ipc {
namespace {

template <class Event>
Result<BrokerEvent> decode_as(Envelope& envelope) {
  return Result<BrokerEvent>(std::in_place, KIV_TRY(envelope.take<Event>()));
}

template <class Variant>
struct Decoders;

template <class... Event>
struct Decoders<std::variant<Envelope, Event...>> {
  struct Entry {
    std::string_view kind;
    Result<BrokerEvent> (*decode)(Envelope&);
  };
  static constexpr Entry table[] = {{Event::frame_kind, decode_as<Event>}...};
};

}  // namespace

Result<BrokerEvent> decode_event(Envelope envelope) {
  if (envelope.raw && envelope.is<NetStreamData>()) {
    return KIV_TRY(stream_data_of(*std::move(envelope.raw)));
  }
  if (envelope.raw) return KIV_TRY(output_of(*std::move(envelope.raw)));
  for (const auto& [kind, decode] : Decoders<BrokerEvent>::table) {
    if (envelope.kind == kind) return decode(envelope);
  }
  return envelope;
}

}  // namespace kiv::ipc
