// A psyche has no endpoint to send from. It prints what it wants said, one event on a line, and we
// pass that on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home/home.h"
#include "service/notify/notifier.h"

namespace kiv::live {

struct PsycheIntent {
  enum class Kind { notify, reply };

  Kind kind;
  std::string body;

  bool operator==(const PsycheIntent&) const = default;
};

// Whatever else the output holds is skipped.
std::vector<PsycheIntent> parse_psyche_intents(std::string_view output);

struct RelayContext {
  const Home& home;
  notify::Notifier& notifier;
  std::string sender;
  std::string subnet;  // Of the notifications.
  std::optional<PerchName> reply_target;
};

enum class RelayOutcome {
  sent,
  surfaced,
  produced,  // Stored, and shown to nobody here yet.
  no_reply_target,
  empty,
  too_large,
};

Result<RelayOutcome> relay_intent(const RelayContext& relay, const PsycheIntent& intent);

}  // namespace kiv::live
