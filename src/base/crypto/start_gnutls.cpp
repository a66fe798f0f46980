#include <stdexcept>

#include <gnutls/gnutls.h>

#include "base/crypto/libraries.h"

extern "C" {
GNUTLS_SKIP_GLOBAL_INIT
}

namespace kiv::crypto {

void start_gnutls() {
  static const int status = gnutls_global_init();
  if (status < 0) throw std::runtime_error(gnutls_strerror(status));
}

}  // namespace kiv::crypto
