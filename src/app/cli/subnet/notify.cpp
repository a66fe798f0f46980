/*
 * Issues a notification to a subnet and prints what became of it. cmd_notify settles the issuer,
 * the subnet and the body, then loads the node key, opens the store and hands everything to the
 * notifier in one call. verdict_of turns the outcome into the line that is printed.
 */
#include "app/cli/message_io.h"
#include "app/cli/subnet/verbs.h"
#include "base/text/quote.h"
#include "base/text/trim.h"
#include "core/home/caller.h"
#include "core/trust/node_key.h"
#include "service/notify/issuer.h"
#include "service/notify/notifier.h"

namespace kiv::cli::subnet {
namespace {

std::string verdict_of(const notify::Produced& produced) {
  using enum notify::FirstFireOutcome::Kind;
  const auto& [row, outcome] = produced;
  // The target is read only for surfaced and routed, and remote_node only for routed. The notifier
  // has to have set them for those kinds, as they are dereferenced without a test.
  switch (outcome.kind) {
    case surfaced:
      return fmt::format("NOTIFIED:{} -> {}", row.notif_id, outcome.target->endpoint_id);
    case routed:
      return fmt::format("NOTIF_ROUTED:{} -> {}@{} (surfaces there via replication)", row.notif_id,
                         text::escape_controls(outcome.target->endpoint_id),
                         *outcome.target->remote_node);
    case no_target:
      return fmt::format("NOTIF_PENDING:{} (no live endpoint in {}; surfaces at the next boundary)",
                         row.notif_id, row.subnet);
    case expired: return fmt::format("NOTIF_EXPIRED:{} (TTL passed; auto-dismissed)", row.notif_id);
  }
  // Reaching this line is undefined behaviour, so a new kind needs a case of its own that returns.
  std::unreachable();
}

int cmd_notify(const Invocation& call) {
  const Home& home = call.home();
  // An explicit --from wins over detection; an empty id from either is refused below.
  const std::string issuer =
      call.has("--from") ? call.text("--from") : home::detect_self_id(home).value_or("");
  if (issuer.empty()) {
    return failed("NO_SELF: notify needs an issuer (--from <id> or $FEN_SESSION_ID)");
  }
  const auto subnet =
      notify::resolve_notify_subnet(trust::SubnetStore::load(home), call.optional_text("--target"),
                                    notify::issuer_home_subnet(home, issuer));
  if (!subnet) return failed("{}", subnet.error());
  // Standard input is read only when no body is given. A failed read becomes an empty body and is
  // refused as blank.
  const std::string body = call.has("body") ? call.text("body") : read_body().value_or("");
  if (text::is_blank(body)) return failed("EMPTY_BODY: nothing to notify");

  // A call refused above gets neither to the node key, which may be created here, nor to the
  // store.
  const auto identity = trust::load_or_create_node_key(home);
  if (!identity) return failed("NODE_ID_FAIL: {}", identity.error());
  auto notifier = notify::Notifier::open(home);
  if (!notifier) return failed("NOTIF_STORE_FAIL: {}", notifier.error());

  const NodeId node = identity->node_id();
  const auto produced =
      notifier->produce_and_first_fire(node, {.subnet = *subnet,
                                              .kind = "agent",
                                              .from_id = fmt::format("{}@{}", issuer, node),
                                              .body = std::string(text::trim(body))});
  if (!produced) return failed("NOTIFY_FAIL: {}", produced.error());
  // Pending and expired outcomes return 0 as well: the notification was produced, and only the
  // printed word tells them apart.
  os::println("{}", verdict_of(*produced));
  return 0;
}

}  // namespace

Command notify_command() {
  return Command("notify", "Issue a subnet-wide user notification")
      .details(
          "Produced into the replicated notification spool and first-fired at the user's "
          "most-recently-active endpoint in that subnet. Body from the trailing arg, or stdin when "
          "omitted. Targets the calling endpoint's ANCHOR subnet unless `--target` names another "
          "(no resolvable anchor + no `--target` = refuse).")
      .optional_positional("body", "Notification body (read from stdin when omitted)")
      .option("--target", "Target subnet (defaults to the calling endpoint's anchor subnet)")
      .option("--from", "Issuer endpoint id (auto-detected from session if omitted)")
      .runs(cmd_notify);
}

}  // namespace kiv::cli::subnet
