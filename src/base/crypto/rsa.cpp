/*
 * Checks an RSA signature through GnuTLS: the key is decoded, its algorithm is checked, and then
 * the signature is verified.
 */
#include "base/crypto/rsa.h"

#include <memory>
#include <new>

#include <gnutls/abstract.h>

#include "base/crypto/libraries.h"

namespace kiv::crypto {
namespace {

// Borrows the bytes without copying them, so they must outlive the datum. The cast is there
// because the datum's pointer is not const.
gnutls_datum_t datum(ByteView bytes) {
  return {const_cast<std::uint8_t*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

}  // namespace

Result<bool> rsa_verify_sha256(ByteView public_key_der, ByteView message, ByteView signature) {
  start_gnutls();
  gnutls_pubkey_t key = nullptr;
  if (gnutls_pubkey_init(&key) < 0) throw std::bad_alloc();
  // Frees the key on every return below.
  const std::unique_ptr<gnutls_pubkey_st, void (*)(gnutls_pubkey_t)> owner(key,
                                                                           gnutls_pubkey_deinit);
  const gnutls_datum_t der = datum(public_key_der);
  if (const int status = gnutls_pubkey_import(key, &der, GNUTLS_X509_FMT_DER); status < 0) {
    return fail(ErrorKind::invalid_data, "{}", gnutls_strerror(status));
  }
  // The DER form can hold keys of other algorithms, which import just as well.
  if (gnutls_pubkey_get_pk_algorithm(key, nullptr) != GNUTLS_PK_RSA) {
    return fail(ErrorKind::invalid_data, "not an RSA key");
  }
  const gnutls_datum_t data = datum(message);
  const gnutls_datum_t proof = datum(signature);
  // Any negative status counts as a signature that does not match, not as an error.
  return gnutls_pubkey_verify_data2(key, GNUTLS_SIGN_RSA_SHA256, 0, &data, &proof) >= 0;
}

}  // namespace kiv::crypto
