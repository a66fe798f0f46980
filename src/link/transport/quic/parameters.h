// How ngtcp2 is set up, and the limits that a peer is held to.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include "link/transport/quic/tls.h"
#include "link/transport/transport_config.h"

namespace kiv::transport {

inline ngtcp2_tstamp to_stamp(os::Instant instant) { return instant.time_since_epoch().count(); }

ngtcp2_settings quic_settings(Side side);
ngtcp2_transport_params quic_parameters(const TransportConfig& config);
// What the connection's window grows by once the handshake is done, beyond the one first offered.
std::uint64_t connection_window_rest();
// Those that leave the cryptography to GnuTLS.
ngtcp2_callbacks crypto_callbacks();

}  // namespace kiv::transport
