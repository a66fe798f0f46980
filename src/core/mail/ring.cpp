/*
 * Sends one message and, if it can make a perch under the ring id, waits there for the answer.
 * ring() first checks the body, the target and the access gate, and only then calls claim_perch.
 * If that makes the directory, post_and_wait goes online, posts and polls, and cleanup_ephemeral
 * removes the perch whatever came of it. If the id is already in use, the message is posted
 * without waiting and the existing perch is left alone.
 */
#include "core/mail/ring.h"

#include <tuple>

#include "base/os/file.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "core/home/spool.h"
#include "core/mail/deliver.h"
#include "core/mail/listener.h"
#include "core/trust/gate.h"
#include "core/trust/surface.h"

namespace kiv::mail {
namespace {

using namespace std::chrono_literals;
using Kind = RingOutcome::Kind;

constexpr auto poll_timeout = 50ms;

// What keeps the ring from using a directory that it did not make.
RingOutcome inspect(const home::Perch& perch) {
  const auto found = [](std::string_view reason) {
    return RingOutcome{.kind = Kind::perch_exists, .reason = reason};
  };
  // The first match gives the reason, so a perch with both a record and a spool is reported as
  // "record". A directory that cannot be listed counts as in use, not as empty.
  if (os::exists(perch.info_file())) return found("record");
  if (os::exists(perch.spool_db())) return found("spool");
  const auto entries = os::list_directory(perch.dir());
  if (!entries) return found("unreadable perch dir");
  return entries->empty() ? RingOutcome{Kind::perch_empty_dir} : found("perch content");
}

// Makes the ring id's perch directory, or says why the answer must be left to another.
Result<std::optional<RingOutcome>> claim_perch(const Home& home, const EndpointId& id) {
  // Asked before the directory is looked at, because inspect would report a listener's perch
  // merely as an existing one.
  if (is_online(home, id)) return RingOutcome{Kind::sent_to_own_listener};
  const home::Perch perch(home, id);
  if (os::exists(perch.dir())) return inspect(perch);

  KIV_TRY(os::create_parent_directories(perch.dir()));
  // Creating the last directory is what decides ownership: of two rings with the same id, one
  // succeeds and the other gets already_exists. An empty optional tells the caller that it owns
  // the directory and has to clean it up.
  const auto made = os::create_directory(perch.dir());
  if (made) return std::nullopt;
  if (made.error().kind != ErrorKind::already_exists) return fail(made.error());
  return RingOutcome{.kind = Kind::perch_exists, .reason = "perch created concurrently"};
}

// A failure halfway leaves files behind; ring() removes them, since its cleanup runs after
// failures too.
Result<PollListener> go_online(const Home& home, const EndpointId& id) {
  const home::Perch perch(home, id);
  KIV_TRY(home::write_info(perch, {.id = id,
                                   .started = "once",
                                   .pid = os::own_pid(),
                                   .session_id = "ring",
                                   .type = protocol::EndpointType::Kind::ready_agent}));
  KIV_TRY(os::write_file(perch.ready_file(), ""));
  return PollListener::bind_blocking(home, id, poll_timeout);
}

std::optional<Message> take_spooled(const home::Perch& perch) {
  if (!os::exists(perch.spool_db())) return std::nullopt;
  // An error from the spool is taken for an empty one, so the wait goes on and the next round
  // tries again.
  auto row = home::claim_oldest(perch).value_or(std::nullopt);
  if (!row) return std::nullopt;
  return Message{std::move(row->from_id), std::move(row->body)};
}

std::optional<Message> await_answer(const PollListener& listener, const home::Perch& perch,
                                    os::Deadline deadline) {
  // The deadline is tested after both places have been checked, so even a timeout of zero looks
  // once at the listener and once at the spool.
  do {
    if (auto live = listener.check_message_blocking()) {
      // Copied out first, because the next statement moves the live message into take().
      Message answer = live->message;
      // Its sender may have stopped waiting first and kept it in the spool as well: that copy goes
      // with the perch.
      std::ignore = listener.take(*std::move(live));
      return answer;
    }
    if (auto spooled = take_spooled(perch)) return spooled;
  } while (!deadline.passed());
  return std::nullopt;
}

constexpr std::string_view no_place_to_wait = "cannot set up a perch for the reply";

Result<RingOutcome> post_and_wait(const Home& home, const RingRequest& request,
                                  std::string_view body) {
  // Must come before the post, or a quick answer would find nobody listening. The listener lives
  // until this function returns, so it is gone before the perch is removed.
  const auto listener = KIV_TRY(with_context(no_place_to_wait, go_online(home, request.ring_id)));
  const bool spooled = KIV_TRY(request.post(body));
  // The wait is measured from here, so time spent posting does not shorten it.
  auto answer = await_answer(listener, home::Perch(home, request.ring_id), request.timeout);
  if (answer) return RingOutcome{.kind = Kind::replied, .reply = *std::move(answer)};
  return RingOutcome{spooled ? Kind::queued_no_reply : Kind::timed_out};
}

// Removes the perch with all that it holds, as far as it can.
void cleanup_ephemeral(const Home& home, const EndpointId& id) {
  const home::Perch perch(home, id);
  // Without the first two, senders stop coming.
  std::ignore = os::remove_file(perch.ready_file());
  std::ignore = os::remove_file(perch.info_file());
  std::ignore = home::remove_spool(perch);
  std::ignore = os::remove_tree(perch.dir());
}

}  // namespace

Result<RingOutcome> ring(const Home& home, const RingRequest& request) {
  const std::string body = prepare_body(request.body);
  if (body.empty()) return RingOutcome{Kind::empty};
  if (!is_reachable(home, request.target)) return RingOutcome{Kind::no_perch};
  const auto verdict = trust::admit_local_delivery(home, request.target, trust::surface::msg,
                                                   request.sender, os::system_clock());
  if (verdict == trust::GateVerdict::refused) return RingOutcome{Kind::refused};

  if (auto taken = KIV_TRY(with_context(no_place_to_wait, claim_perch(home, request.ring_id)))) {
    taken->spooled = KIV_TRY(request.post(body));
    return *std::move(taken);
  }
  // The result is kept rather than passed through KIV_TRY, which would return on failure and skip
  // the cleanup.
  auto outcome = post_and_wait(home, request, body);
  cleanup_ephemeral(home, request.ring_id);
  return outcome;
}

}  // namespace kiv::mail
