#include "service/notify/update_notices.h"

#include <fmt/core.h>

namespace kiv::notify {
namespace {

mail::Notice update_notice(std::string_view subnet, std::string kind, std::string coalesce_key,
                           std::string body) {
  return {.subnet = std::string(subnet),
          .kind = std::move(kind),
          .from_id = "kiv-update",
          .body = std::move(body),
          .scope = mail::NotifScope::node,
          .coalesce_key = std::move(coalesce_key)};
}

}  // namespace

mail::Notice consent_notice(std::string_view subnet, std::string_view version,
                            std::optional<std::string_view> release_page) {
  std::string body = fmt::format("An kiv-core update {} is available.\n", version);
  if (release_page) body += fmt::format("The changelog can be viewed at: {}\n", *release_page);
  body += "Run kiv update apply to install.";
  return update_notice(subnet, "consent", "kiv-core:update-staged", std::move(body));
}

mail::Notice rollback_notice(std::string_view subnet, std::uint64_t failed_version,
                             std::uint64_t restored_version) {
  return update_notice(
      subnet, "rollback", "kiv-core:rollback",
      fmt::format("update v{} failed to come up — rolled back to v{}, quarantined\n"
                  "the daemon is healthy on the previous version (auto-rollback)",
                  failed_version, restored_version));
}

}  // namespace kiv::notify
