#include "link/transport/quic/parameters.h"

#include "base/crypto/random.h"
#include "link/transport/quic/burst.h"

namespace kiv::transport {
namespace {

// How much unread data a peer can make us hold.
constexpr std::uint64_t stream_window = 1 << 20;
constexpr std::uint64_t connection_window = 16 << 20;
// ngtcp2 tells the peer of credit given back only once it comes to more than half of the window
// that the peer was first offered; less waits for more. Were that the whole window, streams left
// unread could keep up to half of it from the peer for good. So the peer is first offered a small
// window, and the rest once the handshake is done: then paused streams hold the others up only
// once they fill nearly all of the connection's window.
constexpr std::uint64_t first_connection_window = stream_window;
// How many streams it can have open. Each comes back to it once it is closed and read.
constexpr std::uint64_t most_streams = 1024;

}  // namespace

ngtcp2_settings quic_settings(Side side) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = to_stamp(os::now());
  settings.max_tx_udp_payload_size = Burst::max_packet;
  // Most peers are near: a lost first packet is sent again after three times this.
  settings.initial_rtt = 100 * NGTCP2_MILLISECONDS;
  // A dialer has a deadline of its own, which should come first.
  settings.handshake_timeout = (side == Side::dialer ? 30 : 10) * NGTCP2_SECONDS;
  return settings;
}

ngtcp2_transport_params quic_parameters(const TransportConfig& config) {
  ngtcp2_transport_params parameters;
  ngtcp2_transport_params_default(&parameters);
  parameters.initial_max_stream_data_bidi_local = stream_window;
  parameters.initial_max_stream_data_bidi_remote = stream_window;
  parameters.initial_max_data = first_connection_window;
  parameters.initial_max_streams_bidi = most_streams;
  parameters.max_idle_timeout = config.idle_timeout.count();
  // The peer waits this much longer before it repeats a last packet that was lost.
  parameters.max_ack_delay = 5 * NGTCP2_MILLISECONDS;
  // Spare ids let a connection follow a peer whose address changes.
  parameters.active_connection_id_limit = 4;
  parameters.max_datagram_frame_size = config.longest_datagram;
  return parameters;
}

std::uint64_t connection_window_rest() { return connection_window - first_connection_window; }

ngtcp2_callbacks crypto_callbacks() {
  return {
      .client_initial = ngtcp2_crypto_client_initial_cb,
      .recv_client_initial = ngtcp2_crypto_recv_client_initial_cb,
      .recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb,
      .encrypt = ngtcp2_crypto_encrypt_cb,
      .decrypt = ngtcp2_crypto_decrypt_cb,
      .hp_mask = ngtcp2_crypto_hp_mask_cb,
      .recv_retry = ngtcp2_crypto_recv_retry_cb,
      .rand = [](std::uint8_t* bytes, std::size_t size,
                 const ngtcp2_rand_ctx*) { crypto::fill_random(bytes, size); },
      .update_key = ngtcp2_crypto_update_key_cb,
      .delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb,
      .delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb,
      .get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb,
      .version_negotiation = ngtcp2_crypto_version_negotiation_cb,
  };
}

}  // namespace kiv::transport
