/*
 * Makes the current code, the authenticator URI and its QR picture from a subnet seed and lays
 * them out as text to print. JoinCode::current gathers the member values once, and the two member
 * blocks only format them. The admin block takes the seed itself and shows no code, since the
 * operator has to read one from the authenticator as proof.
 */
#include "app/cli/subnet/key_material.h"

#include <ctime>

#include <fmt/format.h>

#include "app/cli/qr_code.h"
#include "link/pairing/ceremony_clock.h"
#include "link/pairing/totp.h"

namespace kiv::cli::subnet {
namespace {

constexpr std::string_view issuer = "kiv";

// A code is still taken during the step after its own.
std::string code_expiry_local_hm(std::uint64_t now_secs) {
  // This is the end of the next step. With 30-second steps counted from zero, second 95 falls in
  // step 3, so the result is (3 + 2) * 30 = 150, where step 4 ends. The printed time drops the
  // seconds.
  const auto expiry =
      static_cast<std::time_t>((pairing::step_of(now_secs) + 2) * pairing::step_secs);
  std::tm local{};
  if (!::localtime_r(&expiry, &local)) return "??:??";
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

std::string uri_lines(const std::string& uri) {
  // The text ends in a line feed with or without a picture, so callers can put the next text
  // straight after it. Where there is no picture, the URI stands alone.
  const auto picture = qr_unicode(uri);
  return uri + '\n' + (picture ? *picture + '\n' : "");
}

}  // namespace

JoinCode JoinCode::current(std::string_view subnet, const trust::SubnetSeed& member_seed) {
  // The clock is read once: two readings could fall on either side of a step, and the expiry would
  // then belong to another code.
  const std::uint64_t now_secs = pairing::ceremony_now_secs();
  return {.subnet = std::string(subnet),
          .code = pairing::code_at(member_seed, now_secs),
          .uri = pairing::otpauth_uri(member_seed, issuer, subnet),
          .expires = code_expiry_local_hm(now_secs)};
}

std::string code_block(const JoinCode& code) {
  return fmt::format(
      "{}\n{}Code expires at {}. Codes rotate every {}s — re-run for the next one, or scan the QR "
      "into your auth app.\n",
      code.code, uri_lines(code.uri), code.expires, pairing::step_secs);
}

std::string member_key_block(const JoinCode& code) {
  return fmt::format(
      "--- MEMBER KEY ---\n"
      "{0}\n"
      "{1}\n"
      "What this key is for:\n"
      "- join new nodes to this subnet from anywhere\n"
      "- share with others whose node(s) need to join the subnet\n"
      "- view the key again using `kiv subnet show-code [{2}]`\n"
      "- scan the QR above with your auth app to pair again later\n"
      "\n"
      "Run `kiv subnet join {2}` on other machines to have them join.\n"
      "Code expires at {3}.\n"
      "This node captured that mode as its own enforced fallback, exactly as a joining node does. "
      "A subnet minted by an older build captured nothing — heal one by running `kiv api "
      "access-refresh <subnet>` from that node's engine room.\n",
      code.code, uri_lines(code.uri), code.subnet, code.expires);
}

std::string admin_key_block(std::string_view subnet, const trust::SubnetSeed& admin_seed,
                            std::string_view ceremony) {
  // The suffix keeps this entry apart from the member entry, which has the same issuer and subnet
  // name.
  const std::string uri =
      pairing::otpauth_uri(admin_seed, issuer, fmt::format("{} (admin)", subnet));
  return fmt::format(
      "--- ADMIN KEY ({}) ---\n"
      "{}"
      "Shown once, here, and never again. Scan it into your authenticator NOW. There is no command "
      "that shows it again — not on this node, not on any member node. Losing it loses subnet "
      "administration permanently.\n"
      "\n"
      "What this key is for:\n"
      "- access any `kiv endpoint engine-room` linked to subnet {}, then tell `engine-room` (a "
      "limited KIV agent) how you want access modified:\n"
      "  1. update the node's security mode (open/closed)\n"
      "  2. manage access rules for the node and its endpoints\n"
      "  3. optionally collaborate with other agents to grant the access rules they need\n"
      "- admin key doubles as a member key - join new nodes to this subnet\n"
      "\n"
      "To prove the capture, type the CURRENT 6-digit code your authenticator shows for this new "
      "entry.\n",
      ceremony, uri_lines(uri), subnet);
}

}  // namespace kiv::cli::subnet
