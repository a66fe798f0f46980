// TLS 1.3 in which both sides prove a raw Ed25519 key (RFC 7250). Nothing is ever resumed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "core/protocol/identity.h"
#include "link/transport/quic/handoff.h"

namespace kiv::transport {

// An endpoint's key, ready for its handshakes. It must outlive them.
class TlsKey {
 public:
  static Result<TlsKey> create(const protocol::Identity& identity);

 private:
  friend class TlsSession;
  TlsKey() = default;

  std::shared_ptr<gnutls_certificate_credentials_st> credentials_;
  std::shared_ptr<gnutls_priority_st> priorities_;
};

enum class Side { dialer, acceptor };

class TlsSession {
 public:
  // The handshake succeeds without a common protocol too. The dialer then refuses, having learnt
  // of the mismatch from a peer that has proved who it is.
  static Result<TlsSession> create(const TlsKey& key, Side side,
                                   const std::vector<std::string>& alpns, ngtcp2_conn* conn);

  // Once the handshake has completed. The protocol is empty if none was agreed.
  Result<Peer> peer() const;

 private:
  TlsSession() = default;

  std::unique_ptr<ngtcp2_crypto_conn_ref> conn_ref_;
  std::shared_ptr<gnutls_session_int> session_;
};

}  // namespace kiv::transport
