/*
 * Carries pairing frames over one two-way transport stream. The deadline given to open() or
 * accept() is used for the stream's opening and for each later read and write, so the number of
 * frames does not lengthen the ceremony's time limit. Transport and framing failures come out as
 * PairWireError.
 */
#include "link/pairing/ceremony_stream.h"

#include <tuple>

#include "link/pairing/framing.h"

namespace kiv::pairing {
namespace {

// Bad data from the peer, such as a frame length of 0, becomes a protocol error, and any other
// failure an io error that keeps its cause.
template <class T>
WireResult<T> over_wire(Result<T> result) {
  if (result) return *std::move(result);
  const Error& error = result.error();
  return fail(error.kind == ErrorKind::invalid_data ? PairWireError::protocol(error.text)
                                                    : PairWireError::io(error));
}

}  // namespace

WireResult<CeremonyStream> CeremonyStream::open(const transport::Connection& connection,
                                                os::Deadline deadline) {
  auto stream = KIV_TRY(over_wire(with_context("open_bi", connection.open_bi(deadline))));
  return CeremonyStream(std::move(stream), deadline);
}

WireResult<CeremonyStream> CeremonyStream::accept(const transport::Connection& connection,
                                                  os::Deadline deadline) {
  auto stream = KIV_TRY(over_wire(with_context("accept_bi", connection.accept_bi(deadline))));
  return CeremonyStream(std::move(stream), deadline);
}

WireResult<> CeremonyStream::write(const Frame& frame) const {
  const auto written = write_frame(stream_.send, encode_frame(frame), deadline_);
  // Not through over_wire(): a failed write is an io error whatever its kind.
  if (!written) return fail(PairWireError::io(written.error()));
  return {};
}

WireResult<> CeremonyStream::write_last(const Frame& frame) const {
  KIV_TRY(write(frame));
  // A peer that has read the frame may have hung up already.
  std::ignore = stream_.send.finish();
  return {};
}

PairWireError CeremonyStream::give_up(const Frame& frame, PairWireError cause) const {
  const auto written = write_last(frame);
  if (!written) return written.error();
  return cause;
}

WireResult<Frame> CeremonyStream::read() const {
  // Framing fails here, and a body that is whole but makes no frame fails in decode_frame().
  const std::string body = KIV_TRY(over_wire(read_frame(stream_.recv, deadline_)));
  return decode_frame(body);
}

}  // namespace kiv::pairing
