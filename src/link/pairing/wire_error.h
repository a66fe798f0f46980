// Why a pairing ceremony failed, on either side.
#pragma once

#include <string>
#include <string_view>

#include "base/text/result.h"
#include "link/pairing/rate_limiter.h"
#include "link/pairing/spake.h"

namespace kiv::pairing {

struct PairWireError {
  enum class Kind {
    io,
    timed_out,  // The caller's deadline came.
    protocol,
    refused,
    step_outside_window,
    unknown_subnet,
    handshake,
    key_confirmation,  // A wrong code, or someone between the two nodes.
  };

  static PairWireError io(const Error& error);
  static PairWireError protocol(std::string_view text);
  static PairWireError refused(const PairingDenial& denial);
  static PairWireError step_outside_window();
  static PairWireError unknown_subnet(std::string_view subnet);
  static PairWireError spake(const PairError& error);

  Kind kind = Kind::io;
  std::string text;      // Whole, and fit to show as part of a composed line.
  PairingDenial denial;  // Of `refused`.

  bool operator==(const PairWireError&) const = default;
};

template <class T = void>
using WireResult = Result<T, PairWireError>;

}  // namespace kiv::pairing

template <>
struct fmt::formatter<kiv::pairing::PairWireError> : fmt::formatter<fmt::string_view> {
  auto format(const kiv::pairing::PairWireError& error, auto& context) const {
    return formatter<fmt::string_view>::format(error.text, context);
  }
};
