// Bytes on a local socket, as a client or the daemon sends them: length-prefixed JSON frames,
// and the messages in them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "frame_input.h"
#include "link/ipc/control_messages.h"
#include "link/ipc/frame_stream.h"
#include "link/ipc/net_messages.h"
#include "link/ipc/pairing_messages.h"
#include "link/ipc/seal_messages.h"
#include "link/ipc/session_events.h"
#include "link/ipc/session_messages.h"

using namespace kiv;

namespace {

// A message that its envelope's payload reads as is sent again, and reads back as the same bytes.
template <class... Messages>
void take_message(const ipc::Envelope& envelope) {
  const auto take = [&]<class Message>(Message*) {
    if (envelope.kind != Message::frame_kind) return;
    ipc::Envelope copy = envelope;
    const auto message = copy.take<Message>();
    if (!message) return;
    const ipc::Frame frame(*message);
    auto again = json::read<ipc::Envelope>(frame.body());
    FUZZ_CHECK(again.has_value());
    const auto taken = again->take<Message>();
    FUZZ_CHECK(taken.has_value());
    FUZZ_CHECK(ipc::Frame(*taken).body() == frame.body());
  };
  (take(static_cast<Messages*>(nullptr)), ...);
}

void take_any(const ipc::Envelope& envelope) {
  using namespace ipc;
  take_message<
      ErrorEvent, BrokerImageReply, CoordinatorImageAnnounce, StallEvictsReq, AdapterApplyReq,
      NetStatusReply, NetDialReq, NetPresenceEvent, NetStreamOpenReq, NetStreamSendReq,
      NetStreamData, NetStreamsReply, NetStreamKeysReq, NetStreamKeysGranted,
      NetStreamKeysWithdrawReq, NetStreamKeysLapsed, NetStreamOutputReq, NetStreamOutputGranted,
      NetStreamOutputWithdrawReq, NetStreamOutputLapsed, PairMeetReq, MetMember, PairCodeSubmit,
      PairJoinReq, PairJoinReply, SealCeremonyReq, SealEnrollReq, SealCeremonyReply, SpawnReq,
      KillReq, InputReq, ResizeReq, SubscribeReq, SubscribedReply, SessionsReply, BringUpReq,
      BroughtUpReply, EndpointInputReq, UserInputReport, OutputEvent, SizeEvent, ExitEvent>(
      envelope);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > fuzz::max_stream_input) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  ipc::FrameStream stream = fuzz::stream_of(bytes);
  std::size_t taken = 0;
  while (true) {
    auto envelope = stream.read_frame();
    if (!envelope) {
      if (envelope.error().kind == ErrorKind::unexpected_eof) break;
      FUZZ_CHECK(envelope.error().kind == ErrorKind::invalid_data);
      // A frame that is no envelope is skipped; one that is too large ends the stream.
      if (++taken > size) break;
      continue;
    }
    take_any(*envelope);
    const ipc::Frame frame(envelope->kind, envelope->payload);
    auto again = json::read<ipc::Envelope>(frame.body());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->kind == envelope->kind && again->payload == envelope->payload);
    ++taken;
  }
  return 0;
}
