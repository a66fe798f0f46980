#include "service/live/intents.h"

#include "base/text/split.h"
#include "base/text/trim.h"
#include "core/mail/deliver.h"
#include "core/protocol/event.h"
#include "core/trust/node_key.h"
#include "service/roads/roads.h"

namespace kiv::live {
namespace {

constexpr std::size_t max_intent_bytes = 65'536;

Result<RelayOutcome> relay_reply(const RelayContext& relay, std::string_view body) {
  if (!relay.reply_target) return RelayOutcome::no_reply_target;
  const std::string prepared = mail::prepare_body(body);
  if (prepared.empty() || !mail::is_reachable(relay.home, *relay.reply_target)) {
    return RelayOutcome::sent;
  }
  KIV_TRY(roads::deliver(relay.home, roads::never_typed,
                         {.to = *relay.reply_target, .from = relay.sender, .body = prepared}));
  return RelayOutcome::sent;
}

Result<RelayOutcome> relay_notify(const RelayContext& relay, std::string_view body) {
  const auto node = trust::own_node_hex(relay.home);
  if (!node) return fail("this node has no key");
  const notify::Produced produced =
      KIV_TRY(relay.notifier.produce_and_first_fire(*node, {.subnet = relay.subnet,
                                                            .kind = "psyche",
                                                            .from_id = relay.sender,
                                                            .body = std::string(body)}));
  return produced.outcome.delivery ? RelayOutcome::surfaced : RelayOutcome::produced;
}

}  // namespace

std::vector<PsycheIntent> parse_psyche_intents(std::string_view output) {
  std::vector<PsycheIntent> intents;
  for (const std::string_view line : text::lines(output)) {
    const auto event = protocol::parse_event(line);
    if (!event) continue;
    if (event->type() == "notify") intents.push_back({PsycheIntent::Kind::notify, event->body});
    if (event->type() == "reply") intents.push_back({PsycheIntent::Kind::reply, event->body});
  }
  return intents;
}

Result<RelayOutcome> relay_intent(const RelayContext& relay, const PsycheIntent& intent) {
  const std::string_view body = text::trim(intent.body);
  if (body.empty()) return RelayOutcome::empty;
  if (body.size() > max_intent_bytes) return RelayOutcome::too_large;
  return intent.kind == PsycheIntent::Kind::reply ? relay_reply(relay, body)
                                                  : relay_notify(relay, body);
}

}  // namespace kiv::live
