#include "service/courier/verdict.h"

#include <utility>

#include "base/json/names.h"
#include "service/hosting/hosted_delivery.h"

namespace kiv::courier {

const json::Names<Verdict::Word>& shape_of(json::For<Verdict::Word>) {
  using enum Verdict::Word;
  static const json::Names<Verdict::Word> names{
      {sent, "sent"},
      {queued, "queued"},
      {queued_idle_only, "queued_idle_only"},
      {deferred, "deferred"},
      {sent_wan, "sent_wan"},
      {refused, "refused"},
      {empty, "empty"},
      {empty_ring, "empty_ring"},
      {too_large, "too_large"},
      {send_fail, "send_fail"},
      {not_listening, "not_listening"},
      {not_listening_active_only, "not_listening_active_only"},
      {not_typed, "not_typed"},
      {wan_refused, "wan_refused"},
      {wan_no_perch, "wan_no_perch"},
      {wan_unconfirmed, "wan_unconfirmed"},
      {wan_peer_silent, "wan_peer_silent"},
      {ambiguous, "ambiguous"},
      {unknown, "unknown"},
      {excluded, "excluded"},
      {wan_fail, "wan_fail"},
      {stopped, "stopped"},
      {attachment_refused, "attachment_refused"},
  };
  return names;
}

Verdict::Kind Verdict::kind() const {
  switch (word) {
    case Word::sent:
    case Word::queued:
    case Word::queued_idle_only:
    case Word::deferred:
    case Word::sent_wan: return Kind::accepted;
    case Word::not_listening:
    case Word::not_listening_active_only:
    case Word::wan_no_perch:
    case Word::unknown: return Kind::no_perch;
    case Word::attachment_refused: return Kind::attachment_refused;
    case Word::refused:
    case Word::empty:
    case Word::empty_ring:
    case Word::too_large:
    case Word::send_fail:
    case Word::not_typed:
    case Word::wan_refused:
    case Word::wan_unconfirmed:
    case Word::wan_peer_silent:
    case Word::ambiguous:
    case Word::excluded:
    case Word::wan_fail:
    case Word::stopped: break;
  }
  return Kind::not_delivered;
}

namespace {

std::string accepted(std::string_view word, const Verdict& verdict) {
  std::string line = fmt::format("{}:{}", word, verdict.target);
  if (verdict.seal) line += " seal=" + *verdict.seal;
  return line;
}

}  // namespace

std::string render(const Verdict& verdict) {
  using Word = Verdict::Word;
  const std::string& target = verdict.target;
  const std::string& node = verdict.node;
  const std::string& detail = verdict.detail;
  switch (verdict.word) {
    case Word::sent: return accepted("SENT", verdict);
    case Word::queued: return accepted("QUEUED", verdict);
    case Word::queued_idle_only: return accepted("QUEUED(idle-only)", verdict);
    case Word::deferred: return accepted("DEFERRED", verdict);
    case Word::sent_wan:
      return detail.empty() ? fmt::format("SENT(WAN):{}@{}", target, node)
                            : fmt::format("SENT(WAN):{}@{} ({})", target, node, detail);
    case Word::refused:
      return fmt::format("REFUSED:{}: not delivered (nothing was spooled)", target);
    case Word::empty: return fmt::format("EMPTY_MSG: refusing to send empty message to {}", target);
    case Word::empty_ring:
      return fmt::format("EMPTY_MSG: refusing to ring {} with an empty message", target);
    case Word::too_large:
      return fmt::format(
          "TOO_LARGE:{}: a message of {} bytes cannot be typed into a session (at most {}) "
          "(nothing was sent)",
          target, verdict.size, hosting::max_typed_event_bytes);
    case Word::send_fail: return fmt::format("SEND_FAIL:{}: {} (nothing was sent)", target, detail);
    case Word::not_listening: return fmt::format("NO_PERCH:{} is not listening", target);
    case Word::not_listening_active_only:
      return fmt::format("NO_PERCH:{} is not listening (active-only stays local-only)", target);
    case Word::not_typed:
      return fmt::format(
          "FORCE_NATIVE_UNDELIVERED:{}: {} --force-native is binary-or-nothing (not spooled)",
          target, detail);
    case Word::wan_refused:
      return fmt::format("WAN_REFUSED:{}@{} — the receiver denied the message (access gate)",
                         target, node);
    case Word::wan_no_perch:
      return fmt::format(
          "WAN_NO_PERCH:{} — no perch on {} (stale route? the endpoint may have moved or stopped)",
          target, node);
    case Word::wan_unconfirmed:
      return fmt::format(
          "WAN_UNCONFIRMED:{}@{} — delivery not confirmed (peer did not ack; it may be offline or "
          "on an old version)",
          target, node);
    case Word::wan_peer_silent:
      return fmt::format(
          "WAN_PEER_SILENT:{}@{} - the node accepted the message and never answered within the "
          "reply budget; delivery is NOT confirmed (that node may be wedged or overloaded)",
          target, node);
    case Word::ambiguous: return fmt::format("AMBIGUOUS:{} — {}", target, detail);
    case Word::unknown:
      return fmt::format(
          "NO_PERCH:{}: nothing by that name exists, here or on any node in view (nothing was "
          "sent)",
          target);
    case Word::excluded:
      return fmt::format(
          "EXCLUDED:{0} — this node holds evidence of {0}, but your own visibility settings "
          "exclude it here; nothing is missing at the far end",
          target);
    case Word::wan_fail: return fmt::format("WAN_FAIL:{} — {}", target, detail);
    case Word::stopped:
    case Word::attachment_refused: return detail;
  }
  std::unreachable();
}

}  // namespace kiv::courier
