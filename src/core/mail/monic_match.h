// Which of an endpoint's monics apply to something that reaches it. The files are read afresh each
// time, nothing is created, and what cannot be read does not match.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mail/monic.h"

namespace kiv::mail {

// Whether one of its triggers of that kind matches the text.
bool is_triggered(const Monic& monic, TriggerKind kind, std::string_view text);

// The notes about this sender or this body, as a JSON array in order of id; none when none apply.
// A sender that breaks the id rule matches no sender trigger.
std::optional<std::string> matched_for_delivery(const Home& home, const PerchName& receiver,
                                                std::string_view sender, std::string_view body);

// For what the user typed or the agent wrote. The empty text matches nothing.
std::vector<Monic> matched_for_ingest(const Home& home, const PerchName& endpoint, TriggerKind kind,
                                      std::string_view text);

// Whether the endpoint holds any note about the sender.
bool has_monic_at(const Home& home, const PerchName& endpoint, std::string_view sender);

}  // namespace kiv::mail
