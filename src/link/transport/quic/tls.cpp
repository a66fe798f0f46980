/*
 * Sets up GnuTLS for handshakes in which both sides present a raw Ed25519 key, and ties it to
 * ngtcp2. `TlsKey::create` turns an identity into credentials and priorities once, and each
 * `TlsSession` uses them for one connection. When the handshake has completed, `peer` reads the
 * other side's key and the agreed protocol from the session.
 */
#include "link/transport/quic/tls.h"

#include <algorithm>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/crypto/libraries.h"
#include "base/text/trim.h"

namespace kiv::transport {
namespace {

// Starting from NONE, only what is listed can be negotiated, and a peer that lacks it fails the
// handshake. Raw keys are enabled for client and server separately, as both present one. The
// compatibility mode of TLS 1.3 is off because QUIC forbids it.
constexpr const char* algorithms =
    "NONE:+VERS-TLS1.3:+AES-128-GCM:+CHACHA20-POLY1305:+AEAD:+GROUP-X25519:+SIGN-EDDSA-ED25519"
    ":+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

// In DER, what stands before the 32 bytes of an Ed25519 key (RFC 8410).
constexpr ByteArray<12> public_key_prefix{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                          0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr ByteArray<16> private_key_prefix{0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                           0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// Gives 12 + 32 = 44 bytes for a public key and 16 + 32 = 48 for a private one.
template <std::size_t N>
crypto::Secret<N + 32> der(const ByteArray<N>& prefix, const ByteArray<32>& key) {
  crypto::Secret<N + 32> bytes;
  std::copy(key.begin(), key.end(), std::copy(prefix.begin(), prefix.end(), bytes.begin()));
  return bytes;
}

// Borrows the bytes, which must outlive the datum. The cast is there only because the GnuTLS type
// has no const form.
gnutls_datum_t datum(ByteView bytes) {
  return {const_cast<std::uint8_t*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

std::string_view chars(const gnutls_datum_t& bytes) {
  return ByteView(bytes.data, bytes.size).chars();
}

// GnuTLS reports errors as negative numbers, so zero and positive results pass.
Result<> checked(int status) {
  if (status < 0) return fail("TLS: {}", gnutls_strerror(status));
  return {};
}

// If several protocols are shared, the acceptor's order decides. The flag that makes a match
// mandatory is left out, so a handshake without one can still complete.
Result<> offer_protocols(gnutls_session_t session, const std::vector<std::string>& alpns) {
  std::vector<gnutls_datum_t> protocols;
  for (const std::string& alpn : alpns) protocols.push_back(datum(alpn));
  return checked(gnutls_alpn_set_protocols(session, protocols.data(), protocols.size(),
                                           GNUTLS_ALPN_SERVER_PRECEDENCE));
}

}  // namespace

Result<TlsKey> TlsKey::create(const protocol::Identity& identity) {
  crypto::start_gnutls();
  TlsKey key;

  gnutls_priority_t priorities = nullptr;
  KIV_TRY(checked(gnutls_priority_init(&priorities, algorithms, nullptr)));
  // Owned as soon as it exists, so that a later `KIV_TRY` that returns early still frees it. The
  // credentials below follow the same pattern.
  key.priorities_.reset(priorities, gnutls_priority_deinit);

  gnutls_certificate_credentials_t credentials = nullptr;
  KIV_TRY(checked(gnutls_certificate_allocate_credentials(&credentials)));
  key.credentials_.reset(credentials, gnutls_certificate_free_credentials);
  // The two halves of an Identity match, and checking takes a signature.
  gnutls_certificate_set_flags(credentials, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);

  // Both encodings need names of their own: the datums only point into them, and they must last
  // until the call below returns.
  const auto public_der = der(public_key_prefix, identity.public_key().bytes());
  const auto private_der = der(private_key_prefix, identity.seed());
  const gnutls_datum_t public_key = datum(public_der);
  const gnutls_datum_t private_key = datum(private_der);
  KIV_TRY(checked(gnutls_certificate_set_rawpk_key_mem(
      credentials, &public_key, &private_key, GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0, 0)));
  return key;
}

Result<TlsSession> TlsSession::create(const TlsKey& key, Side side,
                                      const std::vector<std::string>& alpns, ngtcp2_conn* conn) {
  TlsSession tls;
  gnutls_session_t session = nullptr;
  const unsigned role = side == Side::dialer ? GNUTLS_CLIENT : GNUTLS_SERVER;
  // Without the raw key flag, GnuTLS would not negotiate the raw key types that the priorities
  // list. Without tickets, a dialer gets nothing to resume from.
  KIV_TRY(checked(gnutls_init(&session, role | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS)));
  tls.session_.reset(session, gnutls_deinit);

  KIV_TRY(checked(gnutls_priority_set(session, key.priorities_.get())));
  KIV_TRY(checked(gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, key.credentials_.get())));
  KIV_TRY(offer_protocols(session, alpns));
  if (side == Side::dialer) {
    KIV_TRY(checked(ngtcp2_crypto_gnutls_configure_client_session(session)));
  } else {
    KIV_TRY(checked(ngtcp2_crypto_gnutls_configure_server_session(session)));
    // A TLS server always presents its key, but a client does so only when asked. Requiring it
    // makes the handshake fail for a dialer that presents none.
    gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  }

  // GnuTLS keeps the bare pointer set below, through which ngtcp2's hooks find the connection. On
  // the heap the reference keeps its address when the `TlsSession` is moved.
  tls.conn_ref_ = std::make_unique<ngtcp2_crypto_conn_ref>(
      [](ngtcp2_crypto_conn_ref* ref) { return static_cast<ngtcp2_conn*>(ref->user_data); }, conn);
  gnutls_session_set_ptr(session, tls.conn_ref_.get());
  ngtcp2_conn_set_tls_native_handle(conn, session);
  return tls;
}

Result<Peer> TlsSession::peer() const {
  // GnuTLS has checked the peer's signature of the handshake against this key.
  unsigned count = 0;
  const gnutls_datum_t* presented = gnutls_certificate_get_peers(session_.get(), &count);
  const bool is_raw =
      gnutls_certificate_type_get2(session_.get(), GNUTLS_CTYPE_PEERS) == GNUTLS_CRT_RAWPK;
  if (presented == nullptr || count != 1 || !is_raw) return fail("the peer proved no key");
  // Only what follows the prefix goes to `from_bytes`: 32 of the 44 bytes of a well-formed key.
  const auto key = text::strip_prefix(chars(*presented), ByteView(public_key_prefix).chars());

  // Zeroed because the call's status is ignored: if no protocol was agreed, the datum stays empty
  // and so does the name. The name is copied, since the datum points into the session's memory.
  gnutls_datum_t alpn{};
  gnutls_alpn_get_selected_protocol(session_.get(), &alpn);
  return Peer{KIV_TRY(protocol::PublicKey::from_bytes(key.value_or(""))), std::string(chars(alpn))};
}

}  // namespace kiv::transport
