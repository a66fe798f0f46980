// What the self-update tells the user, for Notifier::produce_and_first_fire. Each stays on this
// node, and replaces the older notice of its kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/mail/notif_row.h"

namespace kiv::notify {

// An update is staged and waits for the user's word. A node that updates by itself produces none.
mail::Notice consent_notice(std::string_view subnet, std::string_view version,
                            std::optional<std::string_view> release_page = std::nullopt);

mail::Notice rollback_notice(std::string_view subnet, std::uint64_t failed_version,
                             std::uint64_t restored_version);

}  // namespace kiv::notify
