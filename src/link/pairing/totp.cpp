/*
 * Computes the code for a time step, compares a typed code with those of three neighbouring steps,
 * and writes the URI that sets up an authenticator app.
 */
#include "link/pairing/totp.h"

#include "base/crypto/hash.h"
#include "base/text/binary.h"
#include "base/text/encoding.h"
#include "base/text/escape.h"
#include "base/text/trim.h"

namespace kiv::pairing {

std::string code_at_step(const TotpSeed& seed, std::uint64_t step) {
  static_assert(code_digits == 6);
  const ByteArray<20> mac = crypto::hmac_sha1(seed, text::to_big_endian(step));
  // The low four bits of the last byte pick an offset from 0 to 15, so four bytes can always be
  // read from the 20.
  const auto picked = text::from_big_endian<std::uint32_t>(ByteView(mac).subspan(mac[19] & 0xfU));
  // The top bit is dropped, and the last six decimal digits are kept: a remainder of 5924 becomes
  // "005924".
  return fmt::format("{:06}", (picked & 0x7fff'ffffU) % 1'000'000);
}

bool code_matches_window(const TotpSeed& seed, std::string_view code, std::uint64_t now_secs) {
  const std::uint64_t now = step_of(now_secs);
  bool matched = false;
  // All three steps are compared even after a match, which keeps the time even. At step 0 the step
  // before is 0 again, so the window is 0, 0 and 1.
  for (const std::uint64_t step : {step_before(now), now, now + 1}) {
    matched |= crypto::constant_time_equal(code_at_step(seed, step), text::trim(code));
  }
  return matched;
}

std::string otpauth_uri(const TotpSeed& seed, std::string_view issuer, std::string_view account) {
  // Issuer and account are percent-encoded, so a colon within them cannot be taken for the one
  // that separates them.
  return fmt::format(
      "otpauth://totp/{0}:{1}?secret={2}&issuer={0}&algorithm=SHA1&digits={3}&period={4}",
      text::percent_encode(issuer), text::percent_encode(account), text::base32_encode(seed),
      code_digits, step_secs);
}

}  // namespace kiv::pairing
