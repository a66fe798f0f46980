/*
 * Chooses the notes of an endpoint that apply to a sender or a text. The functions that take a
 * home load its monics with `read_monics_at` and put them to `is_triggered`, directly or through
 * `is_about`, so matching has one definition. No state is kept between calls.
 */
#include "core/mail/monic_match.h"

#include <algorithm>

#include "base/json/json.h"
#include "base/text/pattern.h"

namespace kiv::mail {
namespace {

bool is_about(const Monic& monic, std::string_view sender) {
  return protocol::validate_endpoint_id(sender) && is_triggered(monic, TriggerKind::sender, sender);
}

std::vector<Monic> monics_where(const Home& home, const PerchName& endpoint, auto applies) {
  std::vector<Monic> monics = read_monics_at(home, endpoint);
  // Erasing keeps the order by id in which the monics were read.
  std::erase_if(monics, [&](const Monic& monic) { return !applies(monic); });
  return monics;
}

}  // namespace

bool is_triggered(const Monic& monic, TriggerKind kind, std::string_view text) {
  // Triggers are alternatives: one match is enough, and a monic without triggers never matches.
  return std::ranges::any_of(monic.triggers, [&](const Trigger& trigger) {
    return trigger.kind == kind && text::pattern_matches(trigger.pattern, trigger.regex, text);
  });
}

std::optional<std::string> matched_for_delivery(const Home& home, const PerchName& receiver,
                                                std::string_view sender, std::string_view body) {
  const auto matched = monics_where(home, receiver, [&](const Monic& monic) {
    // A monic that matches in several ways is still listed once. The json triggers see the body as
    // plain text, just as the content ones do.
    return is_about(monic, sender) || is_triggered(monic, TriggerKind::content, body) ||
           is_triggered(monic, TriggerKind::json, body);
  });
  if (matched.empty()) return std::nullopt;
  return json::write(matched);
}

std::vector<Monic> matched_for_ingest(const Home& home, const PerchName& endpoint, TriggerKind kind,
                                      std::string_view text) {
  // Without this, a regex such as ".*" could match where nothing was typed or written.
  if (text.empty()) return {};
  return monics_where(home, endpoint,
                      [&](const Monic& monic) { return is_triggered(monic, kind, text); });
}

bool has_monic_at(const Home& home, const PerchName& endpoint, std::string_view sender) {
  return std::ranges::any_of(read_monics_at(home, endpoint),
                             [&](const Monic& monic) { return is_about(monic, sender); });
}

}  // namespace kiv::mail
