#include "service/notify/issuer.h"

#include <vector>

#include "core/home/info.h"
#include "core/home/perch.h"
#include "core/home/shell_records.h"

namespace kiv::notify {
namespace {

std::optional<std::string> anchor_of(const Home& home, const PerchName& id) {
  const auto info = home::read_info(home::Perch(home, id));
  return info ? info->home_subnet : std::nullopt;
}

}  // namespace

std::optional<std::string> issuer_home_subnet(const Home& home, std::string_view issuer) {
  const auto id = PerchName::parse(issuer);
  if (!id) return std::nullopt;
  if (auto anchor = anchor_of(home, *id)) return anchor;

  std::vector<PerchName> owners = home::list_self_perch_ids(home);
  std::erase_if(owners, [&](const PerchName& owner) {
    return !home::read_shell_info(home::Perch::of_shell(home, owner, *id));
  });
  return owners.size() == 1 ? anchor_of(home, owners.front()) : std::nullopt;
}

Result<std::string> resolve_notify_subnet(const trust::SubnetStore& subnets,
                                          const std::optional<std::string>& target,
                                          const std::optional<std::string>& anchor) {
  if (target) {
    if (subnets.find(*target)) return *target;
    return fail("NO_SUBNET:{} — this node is not a member", *target);
  }
  if (!anchor) {
    return fail("NO_ANCHOR_SUBNET: the issuer has no anchor subnet — pass --target <subnet>");
  }
  if (subnets.find(*anchor)) return *anchor;
  return fail(
      "ANCHOR_NOT_MEMBER:{} — the issuer's anchor subnet is not held on this node; pass --target "
      "<subnet>",
      *anchor);
}

}  // namespace kiv::notify
