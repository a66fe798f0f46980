#include "service/courier/daemon_send.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/names.h"
#include "base/json/shape.h"
#include "base/os/atomic_write.h"
#include "base/os/clock.h"
#include "base/os/output.h"
#include "base/os/poll.h"
#include "base/os/process_identity.h"
#include "base/os/this_process.h"
#include "base/sqlite/database.h"
#include "core/home/address_registry.h"
#include "core/home/caller.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "core/home/raw_state.h"
#include "core/home/spool.h"
#include "core/home/tuning.h"
#include "core/mail/deliver.h"
#include "core/mail/io_bus.h"
#include "core/mail/message_lookup.h"
#include "core/protocol/ids.h"
#include "link/ipc/broker_client.h"
#include "link/ipc/control_messages.h"
#include "link/ipc/send_messages.h"
#include "link/ipc/socket_names.h"
#include "service/broker/broker.h"
#include "service/broker/endpoint_input.h"
#include "service/courier/letter.h"

namespace kiv::courier {

const json::Names<Native>& shape_of(json::For<Native>) {
  static const json::Names<Native> names{
      {Native::no, "no"},
      {Native::preferred, "preferred"},
      {Native::forced, "forced"},
  };
  return names;
}

const json::Shape<SendRequest>& shape_of(json::For<SendRequest>) {
  static const json::Via<protocol::Address, std::string> address{
      [](const protocol::Address& target) { return target.to_string(); },
      // A form's reader takes its wire value by value, whether it keeps it or not.
      // NOLINTNEXTLINE(performance-unnecessary-value-param)
      [](std::string text) { return protocol::Address::parse(text); }};
  static const json::Shape<SendRequest> shape{
      json::required("target", &SendRequest::target, address),
      json::optional("from", &SendRequest::from),
      json::required("body", &SendRequest::body),
      json::defaulted("window", &SendRequest::window),
      json::omittable("ephemeral", &SendRequest::ephemeral),
      json::defaulted("native", &SendRequest::native),
      json::optional("json_payload", &SendRequest::json_payload),
      json::omittable("user_msg", &SendRequest::user_msg),
      json::optional("reply_to", &SendRequest::reply_to),
  };
  return shape;
}

namespace {

using namespace std::chrono_literals;

// Room in one frame for the body, its event and the reply that echoes the event.
constexpr std::size_t largest_body = 4 << 20;
// A message to another node waits on that node; a hosted one only to be kept and queued.
constexpr auto verdict_bound = 120s;
// The daemon ends the connection once it has sent the verdict. Until then, for a while, the
// command sleeps through the frames that come before it and reads them all at the end: one wake
// for the send. Past that, and for a large message, whose frames could fill the socket, it reads
// each as it comes, so that a line telling of a long wait is shown while the wait lasts. The wait
// loses nothing: what was written stays in the socket, in order, for the reads that follow.
constexpr auto read_at_the_end = 20ms;
constexpr std::size_t read_at_the_end_below = 64 << 10;
// The daemon's refusal of a message that is the command's to send, before anything is composed.
constexpr std::string_view left_to_the_sender = "left to the sender";

// The daemon takes a message for an endpoint of this node that no listener waits for: one that
// listens is the command's to reach (see roads::sent_by_the_daemon), and so is another node's,
// which the command reaches over the daemon's connections as it is.
bool is_the_daemons(const Home& home, const protocol::Address& target) {
  return !target.subnet && !target.node && mail::is_reachable(home, target.id) &&
         !home::resolve_address(home, target.id);
}

// The daemon's side.
// The peer of the connection, which must be of this account and still there once it has been read.
Result<home::Caller> caller_on(const Home& home, const ipc::FrameStream& stream) {
  const os::Socket& socket = stream.socket();
  // As the handshake read them, and judged them: the kernel fixed them at the peer's connect.
  const std::optional<os::PeerCredentials>& checked = stream.checked_peer();
  const os::PeerCredentials peer = checked ? *checked : KIV_TRY(socket.peer_credentials());
  const bool is_own = checked ? stream.checked_peer_is_own() : peer.uid == ::geteuid();
  if (!is_own) return fail("the sender is of another account");
  // Held by the kernel's handle of it where there is one, which spares opening and reading its
  // files of /proc twice a send; else by its stat file, as surely.
  std::optional<os::HeldProcess> held;
  if (auto handle = socket.peer_process_handle()) {
    held = os::HeldProcess::of_handle(*std::move(handle), peer.pid);
  }
  if (!held) held = os::HeldProcess::open(peer.pid);
  auto caller = held ? home::detect_caller_of(home, *held) : std::nullopt;
  // Only while it waits for the answer is the process that asks sure to be the one that was read.
  if (!caller || socket.peer_hung_up()) return fail("cannot tell who is sending");
  return *std::move(caller);
}

ipc::SendBegun begun_of(const Letter& letter) {
  ipc::SendBegun begun{.from = letter.from, .event = letter.event};
  if (letter.caller.proven) begun.proven = letter.caller.proven->str();
  if (letter.caller.origin) begun.origin = letter.caller.origin->tag();
  return begun;
}

// Nothing is read or written after the verdict or the refusal. Ended then, the connection wakes
// the command that waits for its end, and this thread need not wait for the command to close it.
void end(broker::Client& client) { client.end(); }

Result<> answer(broker::Client& client, const SendRequest& request) {
  // A spool or index that this send finds due to be folded is folded once the command has its
  // verdict.
  const sqlite::LaterFolds folds;
  broker::Broker& broker = client.broker();
  if (!is_the_daemons(broker.home(), request.target)) return fail("{}", left_to_the_sender);
  // Each line as it is written, from the finding of the sender on: the command shows a wait for a
  // lock while it waits.
  std::optional<os::ErrorCapture> lines(std::in_place, [&client](std::string_view text) {
    std::ignore = client.conn()->write(ipc::SendLine{std::string(text)});
  });
  SendRequest asked = request;
  asked.caller = KIV_TRY(caller_on(broker.home(), client.conn()->stream()));
  const SendContext context{.order = roads::sent_by_the_daemon,
                            .broker = &broker,
                            // As is_the_daemons found.
                            .unaddressed = true,
                            .here = true,
                            .composed = [&client](const Letter& letter) {
                              return client.conn()->write(begun_of(letter)).has_value();
                            }};
  const Verdict verdict = send_message(broker.home(), asked, context);
  lines.reset();  // What is written past the verdict goes to the log.
  client.reply(verdict);
  end(client);
  // The next send from here writes its record into a file made now, while nobody waits.
  os::make_files_ahead();
  return {};
}

Result<> answer_and_end(broker::Client& client, const SendRequest& request) {
  if (const Result<> answered = answer(client, request); !answered) {
    client.reply(ipc::ErrorEvent{answered.error().text});
    end(client);
  }
  return {};
}

// The command's side.

// A daemon of another build may be older, and keep the connection open past the verdict: the
// command would sleep through the whole wait on each send.
bool ends_at_the_verdict(const ipc::BrokerClient& daemon) {
  const Result<os::PeerCredentials> peer = daemon.peer();
  return peer && os::runs_this_executable(peer->pid);
}

// Most likely a listener's: a live process that the daemon does not host holds the perch. Asking
// the daemon would only be refused. Whether one listens, the daemon tells over the registry that
// it holds open, for whatever it is asked.
// Only a guess, so the record is read as plain JSON: a wrong one costs a refusal, or the command's
// own road, and the message goes the same way either way.
bool looks_listened_to(const home::RawState& record) {
  if (record.kind != home::RawState::Kind::parsed) return false;
  if (record.value["controllable"].as_bool().value_or(false)) return false;
  const auto pid = record.value["pid"].as_u64();
  return pid && *pid > 0 && *pid <= std::numeric_limits<os::Pid>::max() &&
         os::is_process_alive(static_cast<os::Pid>(*pid));
}

// What the daemon could not take, told without asking it.
bool stays_here(const Home& home, const SendRequest& request) {
  if (request.caller || request.seal || request.attach || request.body.size() > largest_body) {
    return true;
  }
  const protocol::Address& target = request.target;
  if (target.subnet || target.node || !protocol::validate_endpoint_id(target.id)) return true;
  // One read of the record tells both whether the endpoint is here (mail::is_reachable) and whose
  // it likely is. Without a record, it is here only while it is online.
  const home::RawState record = home::read_raw_state(home::Perch(home, target.id));
  if (record.kind == home::RawState::Kind::absent) return !mail::is_online(home, target.id);
  return looks_listened_to(record);
}

// What the command has of the message that the daemon composed: its id, or, for one without, the
// moment at which the command asked, before which nothing of this send was written.
struct Composed {
  const Letter& letter;
  std::optional<std::string> short_id;
  std::uint64_t asked_at_ms;
};

// How long, in all, the look for a kept message waits while the target's spool cannot be read,
// in lock waits of its own: another process may hold the spool's lock for seconds, as commits
// that a stalled disk holds up do.
constexpr int kept_look_patiences = 6;

// Whether the message that the daemon composed waits in the target's spool. A look that cannot
// tell is no "no": the message may be there, and sending it on would deliver it twice.
Result<bool> is_kept(const Home& home, const Composed& composed) {
  const home::Perch target(home, composed.letter.target);
  const auto look = [&]() -> Result<bool> {
    if (!composed.short_id) {
      return home::holds_unidentified_since(target, composed.letter.event, composed.asked_at_ms);
    }
    return KIV_TRY(home::read_identified(target, *composed.short_id)).has_value();
  };
  Result<bool> kept = look();
  for (const os::Deadline until = home::lock_patience() * kept_look_patiences;
       !kept && !until.passed();) {
    os::sleep_for(50ms);
    kept = look();
  }
  return kept;
}

// Whether the daemon logged the message as sent before it ended.
bool is_logged(const Home& home, const Composed& composed) {
  const auto perch = PerchName::parse(author_of(composed.letter));
  if (!perch) return false;
  const home::Perch author(home, *perch);
  if (!composed.short_id) {
    return mail::unidentified_msg_out_since(author, composed.letter.target.str(),
                                            composed.letter.event, composed.asked_at_ms);
  }
  return mail::msg_out_at(author, *composed.short_id).has_value();
}

// The daemon ended between composing the message and its verdict. Kept in the spool, it waits
// there to be delivered, logged as sent. Otherwise, for an endpoint of this node, it has gone
// nowhere (the daemon takes no listener's road), and is sent on from here, logged as sent unless
// the daemon did that. What was on its way to another node cannot be told, and is not sent twice.
// A message that the index left without an id is looked for by its words, among what was written
// since the command asked.
Verdict finish_here(const Home& home, const SendRequest& request, ipc::SendBegun begun,
                    std::uint64_t asked_at_ms) {
  Letter letter{.target = perch_name_of(home, request.target),
                .from = std::move(begun.from),
                .event = std::move(begun.event)};
  if (begun.proven) {
    if (auto proven = PerchName::parse(*begun.proven)) letter.caller.proven = *std::move(proven);
  }
  if (begun.origin) letter.caller.origin = protocol::EndpointType::from_tag(*begun.origin);
  const Composed composed{letter, mail::msg_id_of(letter.event), asked_at_ms};
  // One that must be typed in or go nowhere was held there by the broker, to be typed. The
  // daemon logs a message before it keeps it, but its log may have left it out, and a daemon of an
  // older build wrote the log while the message was kept, and may have ended before it had.
  const Result<bool> kept = is_kept(home, composed);
  if (!kept) {
    return {.fate = mail::Fate::broken_off,
            .target = letter.target.str(),
            .detail = fmt::format(
                "this node's daemon ended before it confirmed the message, and the endpoint's "
                "spool could not be read to tell whether it keeps it ({}); the message may be "
                "kept there and delivered still, so it is not sent again; delivery is not "
                "confirmed",
                kept.error().text)};
  }
  if (*kept) {
    if (!is_logged(home, composed)) log_sent(home, letter);
    return {.fate = request.native == Native::forced ? mail::Fate::typed
                                                     : roads::spooled_in(request.window),
            .target = letter.target.str()};
  }
  if (!mail::is_reachable(home, letter.target)) {
    return {.fate = mail::Fate::failed,
            .target = letter.target.str(),
            .detail =
                "this node's daemon ended while the message was on its way to another "
                "node; delivery is not confirmed"};
  }
  if (!is_logged(home, composed)) log_sent(home, letter);
  return route(home, request, letter);
}

}  // namespace

void add_send_kind(broker::KindTable& kinds) {
  kinds.on<SendRequest>(answer_and_end);
  kinds.hide_while_set(SendRequest::frame_kind, "KIV_TEST_SEND_KIND_UNSUPPORTED");
  // A command prints that it waits for a lock; the daemon's threads that serve none say nothing.
  home::set_lock_wait_notice([](const std::string& file) {
    if (os::ErrorCapture::active()) home::print_lock_wait(file);
  });
}

std::optional<Verdict> send_by_daemon(const Home& home, const SendRequest& request) {
  if (stays_here(home, request)) return std::nullopt;
  const std::uint64_t asked_at_ms = os::now_ms();
  auto client =
      ipc::BrokerClient::connect_sending(ipc::broker_socket_name(home), verdict_bound, request);
  if (!client) return std::nullopt;
  if (request.body.size() < read_at_the_end_below && ends_at_the_verdict(*client)) {
    std::ignore = os::wait_for_hang_up(
        client->fd(), std::min<os::Deadline>(client->call_deadline(), read_at_the_end));
  }
  std::optional<ipc::SendBegun> begun;
  for (;;) {
    auto frame = client->read_frame_until(client->call_deadline());
    if (frame && frame->is<ipc::SendLine>()) {
      if (auto line = frame->take<ipc::SendLine>()) {
        std::ignore = os::try_print(os::Stream::err, line->text);
      }
      continue;
    }
    if (frame && frame->is<ipc::SendBegun>() && !begun) {
      auto taken = frame->take<ipc::SendBegun>();
      if (!taken) break;
      begun = *std::move(taken);
      continue;
    }
    if (frame && frame->is<Verdict>()) {
      auto verdict = frame->take<Verdict>();
      if (!verdict) break;
      return *std::move(verdict);
    }
    // A refusal before anything was begun: an older daemon, a message that is ours to send, or a
    // sender that it cannot tell.
    if (!frame || frame->is<ipc::ErrorEvent>()) break;
  }
  if (!begun) return std::nullopt;
  return finish_here(home, request, *std::move(begun), asked_at_ms);
}

}  // namespace kiv::courier
