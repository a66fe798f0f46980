// The stream of one pairing ceremony, as frames, all under one deadline.
#pragma once

#include <utility>

#include "link/pairing/frames.h"
#include "link/transport/connection.h"

namespace kiv::pairing {

class CeremonyStream {
 public:
  // The initiator opens it, and the responder accepts it.
  static WireResult<CeremonyStream> open(const transport::Connection& connection,
                                         os::Deadline deadline);
  static WireResult<CeremonyStream> accept(const transport::Connection& connection,
                                           os::Deadline deadline);

  WireResult<> write(const Frame& frame) const;
  // Writes the frame and finishes the stream.
  WireResult<> write_last(const Frame& frame) const;
  // Ends the ceremony with a last frame. Gives `cause`, or the failure to write.
  PairWireError give_up(const Frame& frame, PairWireError cause) const;

  WireResult<Frame> read() const;

  // The next frame, which must be of that kind.
  template <class Kind>
  WireResult<Kind> expect() const {
    return as<Kind>(KIV_TRY(read()));
  }

  // The same where the peer may abort: `on_abort` gives the error for its frame.
  template <class Kind>
  WireResult<Kind> expect(const auto& on_abort) const {
    Frame next = KIV_TRY(read());
    if (const auto* abort = std::get_if<frame::Abort>(&next)) return fail(on_abort(*abort));
    return as<Kind>(std::move(next));
  }

 private:
  CeremonyStream(transport::Stream stream, os::Deadline deadline)
      : stream_(std::move(stream)), deadline_(deadline) {}

  template <class Kind>
  static WireResult<Kind> as(Frame frame) {
    if (auto* wanted = std::get_if<Kind>(&frame)) return std::move(*wanted);
    return fail(unexpected(Kind::name, frame));
  }

  transport::Stream stream_;
  os::Deadline deadline_;
};

}  // namespace kiv::pairing
