#include "service/hosting/hosted_delivery.h"

#include <span>
#include <tuple>

#include "base/os/file.h"
#include "base/os/output.h"
#include "core/home/address_registry.h"
#include "core/home/breadcrumb.h"
#include "core/home/info.h"
#include "core/home/liveness.h"
#include "core/home/markers.h"
#include "core/home/perch.h"
#include "core/mail/deliver.h"
#include "core/mail/io_bus.h"
#include "core/mail/render.h"
#include "core/protocol/event.h"
#include "link/ipc/broker_client.h"
#include "link/ipc/socket_names.h"

namespace kiv::hosting {
namespace {

// The broker only keeps and queues the message, so one that takes this long is wedged. Should it
// wake, the message may arrive twice, which is better than a sender that hangs.
constexpr std::chrono::seconds reply_bound{30};
// How long a drain waits for another one of the same spool to end.
constexpr std::chrono::seconds order_patience{10};

Result<mail::Fate> ask_broker(const Home& home, const PerchName& id,
                              std::optional<std::string_view> from, std::string_view envelope,
                              InjectWhen when, std::optional<home::SpoolId> held) {
  ipc::BrokerClient client =
      KIV_TRY(ipc::BrokerClient::connect_bounded(ipc::broker_socket_name(home), reply_bound));
  return client.inject_endpoint(id, envelope, when == InjectWhen::native, held, from);
}

// A broker that ends between keeping a message and answering leaves it in the spool, where it
// waits to be typed: the sender must not keep a second copy.
bool kept_by_broker(const Home& home, const PerchName& id,
                    std::optional<std::string_view> short_id) {
  if (!short_id) return false;
  const auto kept = home::read_identified(home::Perch(home, id), *short_id);
  return kept && *kept;
}

// A message event of the sender's own making is rendered from its parsed form.
bool is_parsed_msg(const protocol::ParsedEvent* parsed) {
  return parsed && parsed->type() == protocol::msg_type;
}

mail::Fate inject(const Home& home, const PerchName& id, std::string_view from,
                  std::string_view event, InjectWhen when, std::optional<home::SpoolId> held,
                  const Typist* typist, const protocol::ParsedEvent* parsed) {
  using enum mail::Fate;
  const std::string envelope = typed_envelope_for(home, id, from, event, parsed);
  if (envelope.size() > max_typed_event_bytes) return too_large;
  const std::optional<std::string_view> sender =
      is_parsed_msg(parsed) && !held ? std::optional<std::string_view>(from) : std::nullopt;
  const auto reply = typist ? (*typist)(id, sender, envelope, when, held)
                            : ask_broker(home, id, sender, envelope, when, held);
  if (!reply) {
    const std::optional<std::string> read = parsed ? std::nullopt : mail::msg_id_of(event);
    const std::optional<std::string_view> short_id = parsed ? parsed->attr("msg-id") : read;
    return !held && kept_by_broker(home, id, short_id) ? typed : not_hosted;
  }
  if (*reply != typed && *reply != spooled) return *reply;
  note_typed(home, id, from, event, parsed);
  return *reply;
}

// So that has_delivered knows a message with the same body that was never offered.
void note_left_waiting(const home::Perch& perch, home::SpoolId after, SpoolOffering& offering) {
  for (home::SpooledMsg& waiting :
       home::peek_all(perch).value_or(std::vector<home::SpooledMsg>{})) {
    if (waiting.id <= after) continue;
    offering.claimed.push_back(std::move(waiting));
  }
}

}  // namespace

bool is_kiv_hosted_unaddressed(const Home& home, const PerchName& id) {
  if (!protocol::validate_endpoint_id(id)) return false;
  const home::Perch perch(home, id);
  if (!os::exists(perch.ready_file())) return false;
  // Asked of every send to it, as the record stays the same: it is read again once it changes.
  const auto info = home::read_info_again(perch);
  return info && home::is_alive(*info) && info->is_controllable();
}

// The record first: most endpoints are not hosted, and then the registry need not be opened.
bool is_kiv_hosted_no_relay(const Home& home, const PerchName& id) {
  return is_kiv_hosted_unaddressed(home, id) && !home::resolve_address(home, id);
}

mail::Fate type_into_hosted(const Home& home, const PerchName& id, std::string_view from,
                            std::string_view event, InjectWhen when, const Typist* typist,
                            const protocol::ParsedEvent* parsed) {
  return inject(home, id, from, event, when, std::nullopt, typist, parsed);
}

std::string typed_envelope_for(const Home& home, const PerchName& id, std::string_view from,
                               std::string_view event, const protocol::ParsedEvent* parsed) {
  return (is_parsed_msg(parsed) ? mail::render_parsed_for(home, id, *parsed)
                                : mail::render_event_whole_for(home, id, from, event)) +
         '\n';
}

void note_typed(const Home& home, const PerchName& id, std::string_view from,
                std::string_view event, const protocol::ParsedEvent* parsed) {
  if (!parsed) {
    mail::publish_msg_io(home, id, "MSG_IN", from, event);
    return;
  }
  mail::publish_msg_io(home, id, "MSG_IN", from, event, *parsed);
}

bool has_parked_idle_spool(const Home& home, const PerchName& id) {
  const home::Perch perch(home, id);
  return home::is_idle_at(perch) && is_kiv_hosted_no_relay(home, id) &&
         home::pending_count(perch).value_or(0) > 0;
}

bool SpoolOffering::has_delivered(std::string_view body) const {
  for (std::size_t place = claimed.size(); place-- > 0;) {
    if (claimed[place].body == body) return place < delivered;
  }
  return false;
}

SpoolOffering drain_spool_offering(const Home& home, const PerchName& id, InjectWhen when,
                                   OfferingNotes notes, const Typist* typist, WaitingRows waiting) {
  const auto note = [&](const std::string& line) {
    if (notes == OfferingNotes::to_log) {
      home::breadcrumb(home, "delivery.log", line);
    } else {
      os::report("{}", line);
    }
  };
  if (!is_kiv_hosted_no_relay(home, id)) return {};
  const bool native = when == InjectWhen::native;
  const home::Perch perch(home, id);
  const home::TakerAudit audit{native ? home::TakerLeg::native_inject
                                      : home::TakerLeg::idle_inject};

  // Another drain hands over what it took before this one looks, so that their messages are typed
  // in the spool's order. It waits on the broker's answer at most, which is soon.
  const auto order = home::lock_typing_order(perch, order_patience);
  if (!order) {
    note(fmt::format("{}:{}: no drain of the spool now ({}); its messages wait for the next",
                     native ? "NATIVE_PARKED_DRAIN" : "IDLE_PARKED_DRAIN", id, order.error()));
    return {};
  }

  // One message at a time is claimed, and the broker takes the claim over with the message: a drain
  // that is killed leaves at most one claim, which waits again once the drain has gone.
  SpoolOffering offering;
  home::SpoolId after = 0;
  while (auto claimed = home::claim_next_held(perch, audit, after)) {
    if (!*claimed) break;
    const home::SpooledMsg& message = offering.claimed.emplace_back(**std::move(claimed));
    after = message.id;
    const auto outcome =
        is_kiv_hosted_no_relay(home, id)
            ? inject(home, id, message.from_id, message.body, when, message.id, typist, nullptr)
            : mail::Fate::not_hosted;
    if (outcome == mail::Fate::too_large) {
      // Left for a reader that takes it some other way; nothing waits behind it.
      std::ignore = home::release_held(perch, std::span(&message.id, 1));
      note(
          fmt::format("PARKED_TOO_LARGE:{}: message {} ({} bytes) cannot be typed into the session "
                      "(at most {}); it stays in the spool",
                      id, message.id, message.body.size(), max_typed_event_bytes));
      offering.claimed.pop_back();  // Offered never, as far as has_delivered knows.
      continue;
    }
    // Kept by the broker, spooled, it waits for a person's line: handed over, and not typed yet.
    if (outcome != mail::Fate::typed && outcome != mail::Fate::spooled) {
      std::ignore = home::release_held(perch, std::span(&message.id, 1));
      if (waiting == WaitingRows::listed) note_left_waiting(perch, after, offering);
      break;
    }
    if (outcome == mail::Fate::typed) ++offering.delivered;
    // The message took the session's turn, and the next would find it taken: it is offered once
    // the turn has passed, and is not claimed and given back meanwhile.
    if (!native) {
      if (waiting == WaitingRows::listed) note_left_waiting(perch, after, offering);
      break;
    }
  }

  const std::string_view tag = native ? "NATIVE_PARKED_DRAIN" : "IDLE_PARKED_DRAIN";
  if (offering.delivered > 0) {
    note(fmt::format("{}:{}: injected {} parked message(s) via translation binary", tag, id,
                     offering.delivered));
  }
  if (native) return offering;
  if (const auto gone = home::evaporate_ephemeral_non_deferred(perch).value_or(0); gone > 0) {
    note(fmt::format("{}:{}: evaporated {} ephemeral message(s) (no carrier)", tag, id, gone));
  }
  return offering;
}

}  // namespace kiv::hosting
