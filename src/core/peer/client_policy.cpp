#include "core/peer/client_policy.h"

#include <algorithm>

#include "base/json/shape.h"
#include "base/text/ascii.h"
#include "base/text/number.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "core/protocol/version.h"

namespace kiv::peer {
namespace {

std::optional<std::uint64_t> version_number(std::string_view digits) {
  const bool padded = digits.size() > 1 && digits.starts_with('0');
  if (padded || !text::all_bytes(digits, text::is_ascii_digit)) return std::nullopt;
  const auto number = text::parse_unsigned(digits);
  return number ? std::optional(*number) : std::nullopt;
}

std::vector<AttachClientPolicy> known_defects() {
  return {
      {.minimum_version = "0.63.0",
       .platforms = {"windows"},
       .roles = {AttachIntent::control},
       .reason = "Windows authenticator enrollment can refuse with NCrypt 0x80090027"},
      {.minimum_version = "0.63.0",
       .platforms = {"windows", "linux", "macos"},
       .roles = {AttachIntent::control},
       .reason = "admitted seal ceremonies leave a stranded notice in the terminal"},
  };
}

}  // namespace

std::optional<ClientVersion> attach_client_version(std::string_view text) {
  const text::Pieces pieces = text::split(text, ".");
  if (pieces.size() != 3) return std::nullopt;
  const auto major = version_number(pieces[0]);
  const auto minor = version_number(pieces[1]);
  const auto patch = version_number(pieces[2]);
  if (!major || !minor || !patch) return std::nullopt;
  return ClientVersion{*major, *minor, *patch};
}

AttachClientIdentity AttachClientIdentity::own() {
  return {.version = std::string(product_version), .platform = "linux"};
}

bool AttachClientPolicy::affects(const AttachClientIdentity& client, AttachIntent intent) const {
  const AttachIntent role = intent == AttachIntent::take ? AttachIntent::control : intent;
  const auto running = attach_client_version(client.version);
  const auto fixed = attach_client_version(minimum_version);
  return running && fixed && *running < *fixed && !text::is_blank(reason) &&
         std::ranges::count(platforms, client.platform) > 0 && std::ranges::count(roles, role) > 0;
}

std::vector<AttachClientPolicy> policies_affecting(const AttachClientIdentity& client,
                                                   AttachIntent intent) {
  std::vector<AttachClientPolicy> policies = known_defects();
  std::erase_if(policies, [&](const auto& policy) { return !policy.affects(client, intent); });
  return policies;
}

const json::Shape<AttachClientIdentity>& shape_of(json::For<AttachClientIdentity>) {
  static const json::ObjectShape<AttachClientIdentity> shape{
      json::required("version", &AttachClientIdentity::version),
      json::required("platform", &AttachClientIdentity::platform),
  };
  return shape;
}

const json::Shape<AttachClientPolicy>& shape_of(json::For<AttachClientPolicy>) {
  static const json::ObjectShape<AttachClientPolicy> shape{
      json::required("minimum_version", &AttachClientPolicy::minimum_version),
      json::required("platforms", &AttachClientPolicy::platforms),
      json::required("roles", &AttachClientPolicy::roles),
      json::required("reason", &AttachClientPolicy::reason),
  };
  return shape;
}

}  // namespace kiv::peer
