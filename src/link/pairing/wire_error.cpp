#include "link/pairing/wire_error.h"

namespace kiv::pairing {

PairWireError PairWireError::io(const Error& error) {
  return {error.kind == ErrorKind::timed_out ? Kind::timed_out : Kind::io,
          fmt::format("pairing wire io: {}", error)};
}

PairWireError PairWireError::protocol(std::string_view text) {
  return {Kind::protocol, fmt::format("pairing wire protocol error: {}", text)};
}

PairWireError PairWireError::refused(const PairingDenial& denial) {
  return {Kind::refused, "pairing refused: " + denial.text(), denial};
}

PairWireError PairWireError::step_outside_window() {
  return {Kind::step_outside_window, "pairing rejected: TOTP step outside the ±1 window"};
}

PairWireError PairWireError::unknown_subnet(std::string_view subnet) {
  return {Kind::unknown_subnet, fmt::format("pairing rejected: unknown subnet {}", subnet)};
}

PairWireError PairWireError::spake(const PairError& error) {
  return {error.kind == PairErrorKind::handshake ? Kind::handshake : Kind::key_confirmation,
          error.text};
}

}  // namespace kiv::pairing
