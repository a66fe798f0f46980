/*
 * Ends a session when its program does: stops typing, takes its row out of the table, lets the
 * last output through and tells the clients the exit code. The usual path runs in a callback
 * started when the terminal reports its end. A second path serves a session found dead whose
 * callback has not removed it in time; both finish in end_session. Shutdown uses only the part
 * that stops typing.
 */
#include "service/broker/exit_waiter.h"

#include <algorithm>
#include <tuple>

#include "base/os/environment.h"
#include "base/os/output.h"
#include "base/os/process_identity.h"
#include "base/os/when_readable.h"
#include "service/broker/broker.h"
#include "service/broker/session_process.h"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;

// The first bounds the whole wait for last output, the second is how long a silence must last to
// end it sooner.
constexpr auto drain_bound = 5s;
constexpr auto drain_quiet = 300ms;
constexpr auto resize_bound = 1s;
constexpr auto zombie_bound = 5s;

Result<std::int32_t> wait_for_code(const terminal::PtySession& pty, bool feign_failure) {
  // Waits before looking at the feigned failure, so that the program is reaped in that case too.
  const auto status = pty.wait();
  if (feign_failure) return fail("KIV_TEST_EXIT_WAIT_ERR");
  if (!status) return fail("{}", status.error());
  return static_cast<std::int32_t>(status->code);
}

void remove_row(Broker& broker, const HostedSession& session) {
  if (broker.sessions().remove(session.id)) {
    os::report("SPAWN_PHASE:{} phase=row_removed session={} lived_ms={}", session.endpoint,
               session.id, session.age_ms(broker.clock()));
  } else {
    os::report(
        "SPAWN_PHASE:<no-row> phase=row_removed session={} entry=absent — already de-tabled "
        "elsewhere; no lifetime is known and none is invented",
        session.id);
  }
}

// The messages that wait go back into the spool, and so does one that is half typed.
void stop_typing(const HostedSession& session) {
  // Runs twice for a session that its waiter ends, at once and again through end_session, so both
  // closes must bear being repeated.
  session.translator->close();
  session.input->close();
}

// The output ends with the program, unless something that it started still holds the terminal.
void await_last_output(const terminal::Drain& drain) {
  const os::Deadline deadline = drain_bound;
  std::uint64_t forwarded = drain.bytes_forwarded();
  while (!drain.wait_ended(std::min<os::Deadline>(drain_quiet, deadline)) && !deadline.passed()) {
    // `before` gets the previous count and `forwarded` the new one. With counts of 1000, 1500 and
    // 1500 the first pass goes on and the second returns, after about 600 ms; output that keeps
    // coming is cut off at the five-second bound.
    const std::uint64_t before = std::exchange(forwarded, drain.bytes_forwarded());
    if (forwarded == before) return;
  }
}

// Those with room get it first, so that none waits for one that does not read.
void announce_exit(const std::vector<std::shared_ptr<Outbox>>& outboxes, const ipc::Frame& exit) {
  std::vector<std::shared_ptr<Outbox>> congested;
  for (const auto& outbox : outboxes) {
    // Closing comes after the exit frame is accepted, so that nothing can be queued behind it.
    if (outbox->offer({exit}) == os::Sent::accepted) {
      outbox->close();
    } else {
      congested.push_back(outbox);
    }
  }
  for (const auto& outbox : congested) {
    outbox->enqueue_bounded(exit);
    outbox->close();
  }
}

}  // namespace

void end_session(Broker& broker, const HostedSession& session, std::optional<std::int32_t> code) {
  stop_typing(session);
  broker.journal().forget_scope(session.id);
  // A resize in flight holds output back.
  session.log->wait_for_resize(resize_bound);
  // Taken after the wait for a resize, so that output it held back can go out ahead of the exit
  // frame.
  const auto outboxes = session.seats->turn().stamp_reaped();
  announce_exit(outboxes, ipc::ExitEvent{session.id, code});
}

Result<> start_exit_waiter(Broker& broker, SessionRef session, terminal::Drain drain,
                           std::shared_ptr<const os::StopFlag> listed) {
  // Reports success with no waiter started; the row then stays until something else removes it, as
  // reap_zombie does.
  if (os::env("KIV_TEST_EXIT_WAITER_SUPPRESSED")) return {};
  const bool feign_failure = os::env("KIV_TEST_EXIT_WAIT_ERR").has_value();
  // Taken before `session` is moved into the callback, which then keeps the session, and the
  // terminal with it, alive.
  const os::FdRef ended = session->pty->ended();
  return os::start_when_readable(
      ended, "session-exit",
      [broker = broker.shared_from_this(), session = std::move(session), drain = std::move(drain),
       listed = std::move(listed), feign_failure] {
        // A program may end before its session is in the table. Without this wait the removal
        // could come first and the row be added afterwards, for a session already dead.
        listed->sleep(os::Deadline::never());
        const Result<std::int32_t> code = wait_for_code(*session->pty, feign_failure);
        if (session->perch) forget_session_process(*session->perch, session->pty->pid());
        stop_typing(*session);  // At once: the terminal takes keys that nobody will read.
        // Comes before the wait for output, which may take five seconds: reap_zombie waits no
        // longer than that for the row to go.
        remove_row(*broker, *session);
        // With no exit status, a program that still runs could keep the terminal open, so it is
        // killed before its last output is awaited.
        if (!code) std::ignore = session->pty->kill();
        await_last_output(drain);
        if (!code) {
          os::report(
              "EXIT_WAIT_FAILED:{} session={}: {} — the reap completed; the Exit record names the "
              "code ABSENT",
              session->endpoint, session->id, code.error());
        }
        end_session(*broker, *session, code ? std::optional(*code) : std::nullopt);
      });
}

void respool_untyped_messages(Broker& broker) {
  const std::vector<SessionRef> sessions = broker.sessions().all();
  // All sessions are closed before the first is stopped, so that none goes on typing while another
  // is being stopped.
  for (const SessionRef& session : sessions) stop_typing(*session);
  for (const SessionRef& session : sessions) session->translator->stop();
}

// The pid is safe to signal: the program is not reaped before the session is destroyed.
void reap_zombie(Broker& broker, const HostedSession& session) {
  os::kill_pid_tree(session.pty->pid());
  os::report(
      "SPAWN_ZOMBIE_REAP:{}: claimed session {} has a dead client tree — reaping before honest "
      "respawn",
      session.endpoint, session.id);
  SessionTable& sessions = broker.sessions();
  // Returns if the waiter removed the row within five seconds, or if it was gone by the time of
  // the direct removal. Whoever removed it sees to the ending; otherwise that falls to this call.
  if (sessions.wait_removed(session.id, zombie_bound) || !sessions.remove(session.id)) return;

  os::report(
      "SPAWN_ZOMBIE_FORCE_DETABLE:{}: exit-waiter never reaped dead session {} — de-tabled "
      "directly",
      session.endpoint, session.id);
  // No exit status was collected on this path, so clients get an exit without a code.
  end_session(broker, session, std::nullopt);
}

}  // namespace kiv::broker
