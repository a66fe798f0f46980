// `kiv knock list` and `kiv knock deny`: what waits for an endpoint, and refusing it.
#include "app/cli/access/access.h"
#include "app/cli/access/notices.h"
#include "app/cli/knock/legs.h"
#include "app/cli/knock/shared.h"
#include "base/json/shape.h"
#include "base/text/split.h"
#include "core/peer/node_names.h"
#include "core/trust/engine_room.h"
#include "core/trust/knock_approval.h"
#include "core/trust/knock_changes.h"

namespace kiv::cli::knock {
namespace {

// One row of `kiv knock list --json`. list_leg fills it by position, so the order of the fields
// must match the braces there: knocker_node lands in node, mutual in send_receive.
struct InboxEntry {
  std::string id;
  std::string knocker;
  std::string node;
  trust::Surfaces surfaces;
  bool send_receive = false;
  std::uint64_t expires_ms = 0;
};

const json::Shape<InboxEntry>& shape_of(json::For<InboxEntry>) {
  static const json::Shape<InboxEntry> shape{
      json::required("id", &InboxEntry::id),
      json::required("knocker", &InboxEntry::knocker),
      json::required("node", &InboxEntry::node),
      json::required("surfaces", &InboxEntry::surfaces),
      json::required("send_receive", &InboxEntry::send_receive),
      json::required("expires_ms", &InboxEntry::expires_ms),
  };
  return shape;
}

// Decides whether a knock belongs in owner's inbox. Expiry is exclusive: a knock whose expires_ms
// equals now is already out. One with target_node set is left out too, whatever its target.
bool waits_for(const trust::Knock& knock, std::string_view owner, std::uint64_t now) {
  if (knock.state != trust::KnockState::pending || knock.expires_ms <= now || knock.target_node)
    return false;
  // The engine room sees node-tier knocks, and still falls through to the next test, so
  // endpoint-tier knocks aimed at its own id are listed as well.
  if (owner == trust::engine_room_id && knock.tier == trust::TargetTier::node) return true;
  return knock.tier == trust::TargetTier::endpoint && knock.target == owner;
}

// Prints the command that would answer this knock. An empty access means the store could not be
// loaded, which costs the reader the hint but not the listing.
void print_approval_hint(const std::optional<trust::AccessStore>& access, const trust::Knock& knock,
                         bool authority) {
  if (!access) {
    os::println(
        "      cannot say what approving this needs: the access store is unreadable (`kiv "
        "endpoint access` will say why)");
    return;
  }
  const trust::ApprovalForm form = trust::approval_form(*access, knock, knock.surfaces, authority);
  switch (form.kind) {
    case trust::ApprovalForm::Kind::ready:
      os::println("      approve: kiv knock approve {} --approve-requested", knock.id);
      break;
    case trust::ApprovalForm::Kind::needs_admit_node:
      os::println("      approve: kiv knock approve {} --approve-requested --admit-node", knock.id);
      os::println(
          "               --admit-node is required here: these surfaces carry no proven sender, "
          "so the grant admits EVERY endpoint on {}",
          peer::node_label_display(form.node));
      break;
    case trust::ApprovalForm::Kind::forbidden:
      os::println(
          "      only the engine room can approve this — the node policy forbids this endpoint "
          "widening to a whole machine");
      break;
  }
}

// A fork that the knocker could not resolve: approving leaves it to be let find the target too.
void print_fork_check(const Home& home, const trust::AccessStore& access, const trust::Knock& knock,
                      bool authority) {
  // A trial rule, as if this knock had been approved for the knocker's node; it is handed to
  // fork_without_discover for the question and is not stored here.
  const trust::AccessRule rule{.subject = trust::Subject::node(knock.knocker_node),
                               .surfaces = knock.surfaces,
                               .provenance = trust::Provenance::knock_approve};
  if (!fork_without_discover(home, access, knock.target, rule)) return;
  os::println(
      "      NOTE: {} asks to FORK {} but would still be unable to RESOLVE it — forking takes the "
      "pair.",
      knock.knocker, knock.target);
  os::println(
      "      once approved, let it find {}: kiv endpoint access allow {} --node {} --surfaces "
      "DISCOVER{}",
      knock.target, knock.target, knock.knocker_node, authority ? "" : " --admit-node");
}

}  // namespace

int list_leg(const Invocation& call) {
  const Home& home = call.home();
  std::optional<std::string> owner = call.optional_text("--for");
  if (!owner) {
    // Without --for the inbox is the caller's own. An error means no identity could be proven; a
    // value holding nothing means a human caller, who has no inbox of their own and must name one.
    const auto knocker = resolve_knocker(home, std::nullopt);
    if (!knocker) return failed("{}", knocker.error().text);
    if (!*knocker)
      return failed(
          "KNOCK_WHICH_INBOX: name whose inbox to read — `kiv knock list --for <endpoint>`");
    owner = **knocker;
  }
  const auto store = trust::KnockStore::load_checked(home);
  if (!store) return refuse_degraded(store.error());
  // One reading of the clock serves both the filter and the hours printed below. waits_for has
  // kept just the knocks with expires_ms above now, so the unsigned subtraction there cannot wrap.
  const std::uint64_t now = now_ms();
  std::vector<trust::Knock> waiting;
  for (const trust::Knock& knock : store->knocks) {
    if (waits_for(knock, *owner, now)) waiting.push_back(knock);
  }
  // JSON is settled before the empty check and before the access store is read, so a script gets
  // an entry list even when nothing waits, and an unreadable access store does not matter to it.
  if (call.has("--json") || call.json()) {
    std::vector<InboxEntry> entries;
    for (const auto& knock : waiting) {
      entries.push_back({knock.id, knock.knocker, knock.knocker_node, knock.surfaces, knock.mutual,
                         knock.expires_ms});
    }
    return print_json(entries);
  }
  if (waiting.empty()) {
    os::println("nothing waiting for {}.", *owner);
    return 0;
  }
  const auto loaded = trust::AccessStore::load_checked(home);
  const std::optional<trust::AccessStore> access = loaded ? std::optional(*loaded) : std::nullopt;
  const bool authority = mutation_authority(home);
  os::println("waiting for {}:", *owner);
  for (const trust::Knock& knock : waiting) {
    // Whole hours, rounded down: 5,400,000 ms left prints 1h, and anything under an hour prints
    // 0h.
    os::println("  {}  {} wants {}  (expires in {}h{})", knock.id, knock.knocker,
                surface_words(knock.surfaces), (knock.expires_ms - now) / 3'600'000,
                knock.mutual ? ", offers send-receive" : "");
    print_approval_hint(access, knock, authority);
    if (access) print_fork_check(home, *access, knock, authority);
  }
  return 0;
}

int deny_leg(const Invocation& call) {
  const std::string& id = call.text("id");
  // Three layers come back: the outer error is a degraded store, the next a failure of the denial
  // itself, and the innermost false says the id matched no pending, unexpired knock.
  const auto denied = trust::deny_knock(call.home(), id, now_ms());
  if (!denied) return refuse_degraded(denied.error());
  if (!*denied) return failed("KNOCK_FAIL: {}", denied->error());
  if (!**denied) return failed("KNOCK_NOT_ANSWERABLE: {} is not a pending, unexpired knock", id);
  os::println("denied {} — nothing was granted, and they are not told.", id);
  return 0;
}

}  // namespace kiv::cli::knock
