/*
 * Takes a message from another node through the access gate and delivers it to a local endpoint.
 * receive_wan asks the gate, notes the contact and checks for a perch; Receipt then does the rest
 * under a lock chosen by the operation id. Inside that lock the body is cleaned, indexed, given a
 * trust warning if one is owed, and delivered by the roads. A newly delivered user message that
 * quotes absolute paths finally starts a detached thread, which asks the sender's node to serve
 * those files. Failures in indexing, warning or file serving are reported and do not stop the
 * delivery.
 */
#include "service/remote/receive.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <tuple>

#include "base/os/clock.h"
#include "base/os/output.h"
#include "base/os/thread.h"
#include "base/text/quote.h"
#include "base/text/trim.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "core/mail/deliver.h"
#include "core/mail/helper_fetch_log.h"
#include "core/mail/monic_match.h"
#include "core/mail/quoted_paths.h"
#include "core/mail/render.h"
#include "core/mail/short_id.h"
#include "core/peer/input_paths.h"
#include "core/peer/node_names.h"
#include "core/peer/snapshots.h"
#include "core/protocol/event.h"
#include "core/trust/contacts.h"
#include "core/trust/gate.h"
#include "core/trust/recent_outbound.h"
#include "core/trust/surface.h"
#include "core/trust/trust_warning.h"
#include "link/ipc/socket_names.h"
#include "service/roads/roads.h"
#include "service/web/proxy.h"

namespace kiv::remote {
namespace {

using mail::Fate;
using trust::GateVerdict;
using trust::Stranger;

constexpr std::string_view warning_sender = "kiv-access";
constexpr std::size_t max_quoted_paths = 5;

// Copies of one operation take turns, from the check that it is new to the mark that it is not.
std::mutex& turn_of(std::string_view op_id) {
  // Equal ids hash to the same mutex, which is what makes copies wait for one another. Different
  // ids may share one too: hashes 1 and 513 both give slot 1, as 513 % 256 is 1. That costs a wait
  // and nothing else, provided no thread takes a second turn while it holds one.
  static constinit std::array<std::mutex, 256> turns;
  return turns[std::hash<std::string_view>{}(op_id) % turns.size()];
}

bool is_gateway(const Home& home, std::string_view id, const NodeId& node) {
  const auto is_it = [&](const peer::Instance& row) {
    // The row must be on the sending node itself. A gateway of the same name on another node lends
    // this sender nothing.
    return row.node == node && row.endpoint_type && row.endpoint_type->is_gateway();
  };
  return std::ranges::any_of(peer::load_registry_snapshots(home), [&](const auto& subnet) {
    return std::ranges::any_of(subnet.second.instances(id), is_it);
  });
}

std::string as_plain_msg(const protocol::ParsedEvent& event) {
  protocol::Attributes kept = event.attributes;
  // The composer is given the sender separately and writes a msg, so the old type and from must go
  // or they would stand beside the new ones. Names that are not regular attributes go as well,
  // while the likes of msg-id and reply-to stay.
  std::erase_if(kept, [](const protocol::Attribute& one) {
    return one.name == "type" || one.name == "from" || !protocol::is_regular_attr_name(one.name);
  });
  return protocol::compose_msg_event_with(event.from().value_or(""), std::move(kept), event.body);
}

// Only a gateway carries the user's authority from one node to another.
std::string admitted_body(const Home& home, const peer::WanMessage& message, const NodeId& node) {
  const auto event = protocol::parse_event(message.body);
  // A body that does not parse as an event cannot claim to be the user's, so it goes to
  // prepare_body as it came. A user-msg from a sender that is no gateway is not refused; it is
  // recast as a plain msg.
  const bool overreaches =
      event && event->type() == protocol::user_msg_type && !is_gateway(home, message.from, node);
  return mail::prepare_body(overreaches ? as_plain_msg(*event) : message.body);
}

// Why the sender's node is not asked to serve files that the message quotes.
std::optional<std::string> nothing_to_serve(std::string_view body) {
  const auto event = protocol::parse_event(body);
  if (!event) return "the delivered body is not an envelope";
  if (event->type() != protocol::user_msg_type) {
    return fmt::format("envelope type is {}, not a user-msg",
                       text::quote(event->type().value_or("<none>")));
  }
  if (!mail::quoted_path_candidates(event->body, max_quoted_paths).empty()) return std::nullopt;
  return "the user's words quoted no absolute path";
}

// Holds its own copies rather than references, since the detached thread that works on it may
// outlive the Receipt and the message it came from.
struct QuotedPaths {
  Home home;
  std::vector<std::string> paths;
  web::ProxyTarget sender;
  std::string audience;
  home::Perch perch;
  std::optional<std::string> msg_id;
};

void request_quoted_paths(const QuotedPaths& job) {
  const std::string socket = ipc::broker_socket_name(job.home);
  // Paths are asked for one after another, and a refusal or a missing answer for one does not stop
  // the next. Just the registered ones get a line in the perch's helper log; the others are
  // reported.
  for (const std::string& path : job.paths) {
    const web::ServeForAnswer answer = web::request_serve_for(
        socket, job.home, job.sender, path, job.audience, peer::input_reference_ttl_ms, job.msg_id);
    if (const auto* served = std::get_if<web::ServeForRegistered>(&answer)) {
      const mail::HelperLine line{.msg_id = job.msg_id.value_or(""),
                                  .path = path,
                                  .url = served->url,
                                  .at_ms = os::now_ms()};
      if (auto recorded = mail::helperline::append_at(job.perch, line); !recorded) {
        os::report("HELPER_RECORD_WARN:{}: {}", path, recorded.error());
      }
    } else if (const auto* declined = std::get_if<web::ServeForDeclined>(&answer)) {
      os::report("HELPER_SERVE_FOR: path={} outcome={} reason={}", path,
                 declined->refused ? "refused" : "failed", text::trim_end(declined->message));
    } else {
      os::report("HELPER_SERVE_FOR: path={} outcome=unanswered reason={}", path,
                 std::get<web::ServeForUnanswered>(answer).text);
    }
  }
}

struct OwedWarning {
  Stranger subject;
  std::string text;
  // Empty when the perch's info cannot be read or names no session. The warning is then given
  // without asking whether it is owed, and claim records nothing, so the next message is warned
  // about again.
  std::optional<SessionKey> session;
};

// One admitted message, on its way to a perch that exists.
class Receipt {
 public:
  // Keeps references to its arguments, so they must outlive it; receive_wan builds it and calls
  // take in one expression. A message that names no sender is shown as coming from the node's
  // label.
  Receipt(const Home& home, const peer::WanMessage& message, const EndpointId& target,
          const NodeId& node)
      : home_(home),
        message_(message),
        target_(target),
        node_(node),
        perch_(home, target),
        from_(message.from.empty() ? peer::node_label_display(node, std::nullopt) : message.from) {}

  // The turn is held from the lookup of the operation id to the end of delivery. Without it two
  // copies could both find the id new and both be delivered. A failed lookup counts as no_perch,
  // before anything is indexed or sent.
  Fate take(GateVerdict verdict) const {
    const std::lock_guard turn(turn_of(message_.op_id));
    const auto seen = home::wan_seen(perch_, message_.op_id);
    if (!seen) return Fate::no_perch;
    if (*seen) return Fate::duplicate;

    std::string body = admitted_body(home_, message_, node_);
    // Indexed before embed can replace the body, so the index holds the message without its
    // warning.
    index_arrival(body);
    // A warning is considered just for a sender whom a rule let in; other admitting verdicts carry
    // none.
    const auto warning = verdict == GateVerdict::admit_rule ? owed_warning() : std::nullopt;
    const bool embedded = warning && embed(*warning, body);
    // Sent before the message, so that the target meets the warning first.
    if (warning && !embedded) warn_alongside(*warning);

    const Fate fate = deliver_once(body);
    // A duplicate brought nothing new, so it neither uses up the warning nor asks for files again.
    const bool kept = mail::is_taken(fate) && fate != Fate::duplicate;
    // Claimed after delivery, because the warning travelled inside the body. Had the message gone
    // nowhere, the session would still be owed it.
    if (embedded && kept) claim(*warning);
    if (const auto reason = nothing_to_serve(body)) {
      os::report("HELPER_SERVE_FOR: target={} outcome=declined reason={}", target_, *reason);
    } else if (kept) {
      ask_to_serve_quoted_paths(body);
    }
    return fate;
  }

 private:
  // The sender's node gave the message its id, and indexed it there; this node indexes it too, so
  // that the id that its target was shown leads to it where it arrived.
  void index_arrival(std::string_view body) const {
    const auto event = protocol::parse_event(body);
    const auto id = event ? event->attr("msg-id") : std::nullopt;
    if (!id) return;
    const auto indexed = mail::index_arrived_in(home_, *id,
                                                {.owner = target_.str(),
                                                 .from_id = from_,
                                                 .body = event->body,
                                                 .created_ms = os::now_ms(),
                                                 .reply_to = event->attr("reply-to")});
    if (!indexed) {
      os::report("MSG_ID_WARN:{}: {} (delivered without a short-ID here)", target_,
                 indexed.error());
    } else if (!*indexed) {
      os::report("MSG_ID_WARN:{}: this node has given {} to another message, which keeps it",
                 target_, *id);
    }
  }

  // The files live on the sender's node: it is asked to serve them to the target, on a thread of
  // their own that nobody waits for.
  void ask_to_serve_quoted_paths(const std::string& body) const {
    // The event is dereferenced below without a check: take calls this only after nothing_to_serve
    // has found the body to be a user-msg with at least one quoted path.
    const auto event = protocol::parse_event(body);
    QuotedPaths job{
        .home = home_,
        .paths = mail::quoted_path_candidates(event->body, max_quoted_paths),
        .sender = {.label = peer::node_label_display(node_, std::nullopt), .node = node_.str()},
        .audience = target_.str(),
        .perch = perch_,
        .msg_id = event->attr("msg-id").transform([](auto id) { return std::string(id); })};
    std::ignore =
        os::start_detached("quoted-paths", [job = std::move(job)] { request_quoted_paths(job); });
  }

  std::optional<OwedWarning> owed_warning() const {
    const auto& proven = message_.sender_proven;
    // A proven sender on whom the target already holds a monic is no stranger, and needs no
    // warning.
    if (proven && mail::has_monic_at(home_, target_, *proven)) return std::nullopt;
    // An unproven sender is warned about as its node. Unproven messages from one node thus share a
    // single warning per session, whatever name they give, while a proven endpoint has its own.
    OwedWarning warning{.subject = proven ? Stranger{Stranger::Kind::endpoint, *proven}
                                          : Stranger{Stranger::Kind::node, node_.str()}};
    if (const auto info = home::read_info(perch_); info && !info->session_id.empty()) {
      warning.session = SessionKey::of(info->session_id);
      if (!trust::warning_owed(home_, *warning.session, warning.subject)) return std::nullopt;
    }
    warning.text =
        trust::compose_trust_warning(warning.subject, trust::override_for(home_, target_));
    return warning;
  }

  // On failure the body is left untouched, so that take can still deliver it and send the warning
  // separately.
  bool embed(const OwedWarning& warning, std::string& body) const {
    auto warned = mail::render_event_whole_warned_for(home_, target_, from_, body, warning.text);
    if (!warned) return false;
    body = *std::move(warned);
    return true;
  }

  void warn_alongside(const OwedWarning& warning) const {
    if (roads::deliver(home_, roads::from_a_peer,
                       {.to = target_, .from = warning_sender, .body = warning.text})) {
      // Claimed as soon as the warning itself is delivered, whatever becomes of the message after
      // it. An undelivered warning stays unclaimed, and so is tried again with the next message.
      return claim(warning);
    }
    os::report(
        "TRUST_WARNING_UNDELIVERED to {} about {}: the message was delivered WITHOUT its warning",
        target_, node_);
  }

  void claim(const OwedWarning& warning) const {
    if (warning.session) trust::claim_warned(home_, *warning.session, warning.subject);
  }

  // Its spool failing, the message has gone nowhere.
  Fate deliver_once(std::string_view body) const {
    // The message carries its operation id down the road, unlike the separate warning, which is
    // sent without one.
    return roads::deliver(home_, roads::from_a_peer,
                          {.to = target_, .from = from_, .body = body, .op_id = message_.op_id})
        .value_or(Fate::no_perch);
  }

  const Home& home_;
  const peer::WanMessage& message_;
  const EndpointId& target_;
  const NodeId& node_;
  const home::Perch perch_;
  const std::string from_;
};

}  // namespace

Fate receive_wan(const Home& home, const peer::WanMessage& message, const NodeId& sender_node) {
  // What is no id is left empty: it meets the node's own rules, and then finds no perch.
  const EndpointId target = EndpointId::parse(message.target).value_or(EndpointId());
  const std::uint64_t now_ms = os::now_ms();
  const GateVerdict verdict = trust::access_check_with_sender(
      home, {.target = target,
             .sender_node = sender_node,
             .surface = trust::surface::msg,
             .is_reply = trust::classify_inbound(home, target, sender_node, now_ms),
             .sender = message.sender_proven,
             .origin = message.sender_origin});
  // The gate comes before the perch check, so a refused sender is not told whether the target
  // exists here.
  if (verdict == GateVerdict::refused) return Fate::refused;
  // Noted for an admitted sender even if the target turns out to have no perch. An unproven name
  // is not noted, as the node could have made it up.
  if (message.sender_proven) {
    trust::note_contact(home, trust::ContactDirection::inbound, *message.sender_proven, sender_node,
                        now_ms);
  }
  if (!mail::perch_exists(home, target)) return Fate::no_perch;
  return Receipt(home, message, target, sender_node).take(verdict);
}

}  // namespace kiv::remote
