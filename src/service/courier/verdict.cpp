/*
 * Gives a verdict its three readings: the JSON shape that crosses between processes, the coarse
 * kind that code branches on, and the line that the sender reads. The line depends on the node as
 * much as on the fate: with a node set, the same fate is told as that node's word. render settles
 * first what another node has taken, then goes by the fate alone, and borrows why_not_typed for a
 * message that had to be typed in or go nowhere.
 */
#include "service/courier/verdict.h"

#include <utility>

#include "base/json/shape.h"
#include "service/hosting/hosted_delivery.h"

namespace kiv::courier {

using mail::Fate;

// Only the fate is required. The node must cross with it, since render words the same fate
// differently with and without one.
const json::Shape<Verdict>& shape_of(json::For<Verdict>) {
  // Built on the first call and kept, so the reference returned stays valid.
  static const json::Shape<Verdict> shape{
      json::required("fate", &Verdict::fate),  json::omittable("target", &Verdict::target),
      json::omittable("node", &Verdict::node), json::omittable("detail", &Verdict::detail),
      json::optional("seal", &Verdict::seal),  json::omittable("size", &Verdict::size),
  };
  return shape;
}

// What was taken is accepted, on whichever node. The rest is not_delivered unless it is listed as
// no_perch, and that holds for peer_silent too, where the message may have arrived: not_delivered
// is no proof that nothing went. A new fate that is not taken lands there as well until it is
// listed.
Verdict::Kind Verdict::kind() const {
  if (mail::is_taken(fate)) return Kind::accepted;
  switch (fate) {
    case Fate::not_listening:
    case Fate::no_perch:
    case Fate::unknown: return Kind::no_perch;
    default: break;
  }
  return Kind::not_delivered;
}

namespace {

// The word "SENT" with target "bob" and seal "t1" gives "SENT:bob seal=t1"; without a seal the
// line ends at the target.
std::string accepted(std::string_view word, const Verdict& verdict) {
  std::string line = fmt::format("{}:{}", word, verdict.target);
  if (verdict.seal) line += " seal=" + *verdict.seal;
  return line;
}

// Taken by the node that hosts the target: what it said of it, unless that was plain delivery.
std::string taken_there(const Verdict& verdict) {
  // Only these two are told apart. A message spooled for bob on n1 reads "SENT(WAN):bob@n1
  // (spooled)", and every other fate that counts as taken reads "SENT(WAN):bob@n1".
  const std::string_view word = verdict.fate == Fate::spooled     ? "spooled"
                                : verdict.fate == Fate::duplicate ? "duplicate"
                                                                  : "";
  return word.empty() ? fmt::format("SENT(WAN):{}@{}", verdict.target, verdict.node)
                      : fmt::format("SENT(WAN):{}@{} ({})", verdict.target, verdict.node, word);
}

}  // namespace

// Each text ends in a semicolon because render goes on after it, within the same line, with the
// sentence on --force-native.
std::string why_not_typed(Fate fate) {
  switch (fate) {
    case Fate::busy:
      return "broker spooled — endpoint is ACTIVE (mid-turn, no idle inject window) "
             "(leg=broker-spooled-active);";
    case Fate::no_translation:
      return "broker spooled — no working translation binary (idle but faulted/absent, or no "
             "hosted session) (leg=broker-spooled-no-binary);";
    // render words too_large itself and never asks for this text, which serves a caller that fills
    // in the detail of a not_typed.
    case Fate::too_large:
      return "the message is too large to be typed into a session (leg=too-large);";
    default: break;
  }
  // The answer for not_hosted, and for any other fate without a text above.
  return "not a broker-hosted controllable endpoint, or the broker was unreachable "
         "(leg=cli-gate-not-hosted);";
}

std::string render(const Verdict& verdict) {
  const std::string& target = verdict.target;
  const std::string& node = verdict.node;
  const std::string& detail = verdict.detail;
  // This has to come before the switch, whose lines for a taken message name no node: bob's
  // message spooled on n1 would otherwise read "QUEUED:bob".
  if (mail::is_taken(verdict.fate) && !node.empty()) return taken_there(verdict);
  switch (verdict.fate) {
    case Fate::typed:
    case Fate::listened:
    case Fate::delivered:
    case Fate::drained:
    case Fate::duplicate: return accepted("SENT", verdict);
    case Fate::spooled: return accepted("QUEUED", verdict);
    case Fate::spooled_idle_only: return accepted("QUEUED(idle-only)", verdict);
    case Fate::deferred: return accepted("DEFERRED", verdict);
    // Without a node it was this node's own gate that refused.
    case Fate::refused:
      if (!node.empty()) {
        return fmt::format("WAN_REFUSED:{}@{} — the receiver denied the message (access gate)",
                           target, node);
      }
      return fmt::format("REFUSED:{}: not delivered (nothing was spooled)", target);
    case Fate::empty: return fmt::format("EMPTY_MSG: refusing to send empty message to {}", target);
    case Fate::empty_ring:
      return fmt::format("EMPTY_MSG: refusing to ring {} with an empty message", target);
    // The size is printed as the verdict carries it, so whoever sets this fate must set the size
    // too: left alone, it reads 0 bytes.
    case Fate::too_large:
      return fmt::format(
          "TOO_LARGE:{}: a message of {} bytes cannot be typed into a session (at most {}) "
          "(nothing was sent)",
          target, verdict.size, hosting::max_typed_event_bytes);
    case Fate::failed: return fmt::format("SEND_FAIL:{}: {} (nothing was sent)", target, detail);
    case Fate::not_listening:
      return detail.empty() ? fmt::format("NO_PERCH:{} is not listening", target)
                            : fmt::format("NO_PERCH:{} is not listening ({})", target, detail);
    case Fate::busy:
    case Fate::no_translation:
    case Fate::not_hosted:
    case Fate::not_typed:
      // For not_typed the reason comes ready in the detail, which should end as the texts of
      // why_not_typed do, or the two sentences run together.
      return fmt::format(
          "FORCE_NATIVE_UNDELIVERED:{}: {} --force-native is binary-or-nothing (not spooled)",
          target, verdict.fate == Fate::not_typed ? detail : why_not_typed(verdict.fate));
    case Fate::no_perch:
      return fmt::format(
          "WAN_NO_PERCH:{} — no perch on {} (stale route? the endpoint may have moved or stopped)",
          target, node);
    case Fate::unconfirmed:
      return fmt::format(
          "WAN_UNCONFIRMED:{}@{} — delivery not confirmed (peer did not ack; it may be offline or "
          "on an old version)",
          target, node);
    case Fate::peer_silent:
      // Where this node's own relay is why, that comes first.
      // The message went, maybe more than once, and the node takes it once: whether it did is all
      // that is not known.
      return fmt::format(
          "WAN_PEER_SILENT:{}@{} - {}no answer came within the reply budget: the message may or "
          "may not have arrived (that node, or the path to it, may be down, wedged or overloaded)",
          target, node, detail.empty() ? "" : detail + "; ");
    case Fate::ambiguous: return fmt::format("AMBIGUOUS:{} — {}", target, detail);
    case Fate::unknown:
      return fmt::format(
          "NO_PERCH:{}: nothing by that name exists, here or on any node in view (nothing was "
          "sent)",
          target);
    case Fate::excluded:
      return fmt::format(
          "EXCLUDED:{0} — this node holds evidence of {0}, but your own visibility settings "
          "exclude it here; nothing is missing at the far end",
          target);
    case Fate::broken_off:
      // Of this node's own endpoint: the daemon that was delivering it ended, and what it had
      // done could not be told.
      if (node.empty()) return fmt::format("SEND_UNCONFIRMED:{}: {}", target, detail);
      return fmt::format("WAN_FAIL:{} — {}", target, detail);
    case Fate::unreached: return fmt::format("WAN_FAIL:{} — {}", target, detail);
    // The detail is the whole line here, with no prefix or target added, so an empty detail prints
    // as an empty line.
    case Fate::stopped:
    case Fate::attachment_refused: return detail;
  }
  // The switch has no default, and running into this is undefined behaviour: a new fate needs a
  // case that returns before anything can produce it.
  std::unreachable();
}

}  // namespace kiv::courier
