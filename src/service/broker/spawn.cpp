// Starting a session, unless its endpoint has one.

#include <tuple>

#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/process_identity.h"
#include "base/text/split.h"
#include "core/adapter/identity_env.h"
#include "core/home/markers.h"
#include "core/home/spool.h"
#include "service/broker/broker.h"
#include "service/broker/endpoint_input.h"
#include "service/broker/exit_waiter.h"
#include "service/broker/inject_target.h"
#include "service/broker/own_kinds.h"
#include "service/broker/session_process.h"
#include "service/hosting/hosted_delivery.h"
#include "service/hosting/zombie.h"

namespace kiv::broker {
namespace {

template <class T>
std::weak_ptr<T> weak(const std::shared_ptr<T>& held) {
  return held;
}

// One request. Each step is logged as a phase, so that a start that hangs shows where.
class Spawn {
 public:
  Spawn(Client& client, const ipc::SpawnReq& request, bool fresh)
      : client_(client), broker_(client.broker()), request_(request) {
    phase("received", fmt::format("fresh={}", fresh));
  }

  // The endpoint's session, or null when this request is to build one.
  SessionRef pass_gate() {
    while (!request_.endpoint.empty() && !claim_) {
      auto found = broker_.sessions().find_or_claim(request_.endpoint);
      if (auto* claim = std::get_if<WakeClaimGuard>(&found)) {
        claim_.emplace(std::move(*claim));
        phase("gate_claimed");
      } else if (const auto& live = std::get<SessionRef>(found); is_zombie(*live)) {
        reap_zombie(broker_, *live);
      } else {
        return live;
      }
    }
    return nullptr;
  }

  Result<> build() {
    if (const auto perch = perch_of(broker_.home(), request_.endpoint)) {
      end_orphaned_session(*perch, request_.endpoint);
      // What an earlier session said of itself holds nothing for this one: nothing is typed in
      // until its program says that it is idle, as a program can only once it has bound. A marker
      // left in place would have a program that is still starting typed into.
      if (const auto removed = os::remove_file_if_present(perch->idle_file()); !removed) {
        phase("idle_marker_kept", "err=" + removed.error().text);
        return fail("spawn failed: the earlier session's idle marker {} cannot be removed ({})",
                    perch->idle_file().string(), removed.error());
      }
      // Nor does a person's line of the earlier session hold anything back.
      std::ignore = os::remove_file_if_present(perch->waits_for_person_file());
    }
    KIV_TRY(create_pty());
    if (auto armed = arm(); !armed) {
      abandon();
      return armed;
    }
    session_->translator->start(request_.translation_binary);
    phase("translation_ready");

    hold_while_asked();
    broker_.sessions().insert(session_);
    broker_.bring_ups().note_arrived(request_.endpoint);
    phase("row_inserted", fmt::format("session={}", session_->id));
    listed_->stop();
    grant(*session_);
    outbox_->start();
    offer_what_waited();
    return {};
  }

  void grant(const HostedSession& session) {
    client_.state<Attached>().session_ids.insert(session.id);
    client_.reply(ipc::Spawned{session.id, session.pty->pid()});
  }

 private:
  void phase(std::string_view name, std::string_view detail = {}) const {
    os::report("SPAWN_PHASE:{} phase={} t_ms={}{}{}", request_.endpoint, name,
               os::to_ms(os::now() - received_), detail.empty() ? "" : " ", detail);
    if (claim_) claim_->enter_phase(name);
  }

  bool is_zombie(const HostedSession& session) const {
    return hosting::session_is_zombie(session.pty->pid(), !session.adapter.empty(),
                                      session.age_ms(broker_.clock()));
  }

  terminal::Size size() const { return {request_.rows, request_.cols}; }

  // Its program runs from the start, and may say that it is idle before its session is here: the
  // offer of what waited that its report makes is then turned away, as one to an endpoint that
  // nobody hosts, and nothing would offer it again until the next report. The marker, removed as
  // the session began, says that its program has said so. This runs on the caller's connection
  // once it has its answer, and types nothing itself: the session's inject thread does.
  void offer_what_waited() const {
    if (!session_->perch || !home::is_idle_at(*session_->perch)) return;
    const hosting::Typist typist = typist_of(broker_);
    const auto id = PerchName::parse(request_.endpoint);
    if (id) {
      hosting::drain_idle_spool(broker_.home(), *id, hosting::OfferingNotes::to_log, &typist,
                                hosting::WaitingRows::unlisted);
    }
  }

  // For the tests: while the file that KIV_TEST_SPAWN_HOLD names is there, at most a minute, the
  // session waits to go into the table, its program running, as a slow start would have it wait.
  static void hold_while_asked() {
    const auto held = os::env("KIV_TEST_SPAWN_HOLD");
    for (const os::Deadline deadline = std::chrono::minutes(1);
         held && os::exists(Path(*held)) && !deadline.passed();) {
      os::sleep_for(std::chrono::milliseconds(20));
    }
  }

  Result<> create_pty() {
    phase("pty_creating", "program=" + request_.program);
    const std::string mark = mint_session_mark();
    auto env = request_.env;
    env.insert_or_assign(std::string(adapter::session_mark_variable), mark);
    auto pty = terminal::PtySession::spawn_program_in_env(request_.program, request_.args, size(),
                                                          request_.cwd, env);
    if (!pty) {
      phase("pty_failed", "err=" + pty.error().text);
      return fail("spawn failed: {}", pty.error());
    }
    session_ = std::make_shared<HostedSession>(HostedSession{
        .id = broker_.sessions().take_id(),
        .endpoint = request_.endpoint,
        .perch = perch_of(broker_.home(), request_.endpoint),
        .adapter = request_.adapter,
        .install_dir = request_.install_dir,
        .started = broker_.clock().instant(),
        .pty = std::make_shared<const terminal::PtySession>(*std::move(pty)),
        .receipts = std::make_shared<ReceiptBook>(broker_.clock()),
    });
    phase("pty_created", fmt::format("pid=Some({})", session_->pty->pid()));
    if (session_->perch) {
      record_session_process(*session_->perch, session_->pty->pid(), mark);
      forget_earlier_idle_report(*session_->perch);
    }
    return {};
  }

  // Starts the session's threads.
  Result<> arm() {
    session_->input = InputWriter::create(session_->pty, session_->perch);
    phase("input_writer");

    session_->log =
        std::make_shared<OutputLog>(session_->id, size(), broker_.ring_capacity(), broker_.clock());
    session_->inject = std::make_shared<InjectTarget>(session_->endpoint, session_->perch,
                                                      session_->input, session_->log);
    seat_the_starter();
    // Most turns pass with nothing behind them: a look at the spool then spares the drain the
    // registry, the lock of the typing order and the claim's own looks.
    session_->inject->offer_waiting = [&broker = broker_, endpoint = session_->endpoint] {
      const auto id = PerchName::parse(endpoint);
      const hosting::Typist typist = typist_of(broker);
      if (id && home::may_have_to_offer(home::Perch(broker.home(), *id))) {
        hosting::drain_idle_spool(broker.home(), *id, hosting::OfferingNotes::to_log, &typist,
                                  hosting::WaitingRows::unlisted);
      }
    };
    session_->translator = std::make_unique<Translator>(session_->inject);
    phase("log_ready");

    // The drain may read on after the session has gone, for as long as something that the program
    // started keeps the terminal open: that output has nobody to go to, and is dropped.
    auto drain = session_->pty->drain_with_cursor(
        [log = weak(session_->log), seats = weak(session_->seats)](std::string_view chunk) {
          const std::shared_ptr<OutputLog> held_log = log.lock();
          const std::shared_ptr<Seats> held_seats = seats.lock();
          if (held_log && held_seats) held_seats->settle(held_log->append(chunk));
        },
        [log = weak(session_->log)] {
          const std::shared_ptr<const OutputLog> held = log.lock();
          return held ? held->cursor() : terminal::CursorPosition{};
        });
    if (!drain) return fail("drain failed: {}", drain.error());
    phase("drain_armed");

    const Result<> waiter = start_exit_waiter(broker_, session_, *std::move(drain), listed_);
    if (!waiter) return fail("spawn failed: {}", waiter.error());
    phase("waiter_armed");
    return {};
  }

  // Whoever starts a session controls it, from its first byte.
  void seat_the_starter() {
    session_->seats = std::make_shared<Seats>(
        broker_.home(), request_.endpoint, *session_->log,
        broker_.stamp_slots().stamp_slot(request_.endpoint),
        std::shared_ptr<InjectFloor>(session_->inject, &session_->inject->floor));
    outbox_ = session_->seats->turn().become_controller({.conn = client_.conn()});
  }

  // Nobody could ever reach the program.
  void abandon() {
    os::kill_pid_tree(session_->pty->pid());
    if (session_->input) end_session(broker_, *session_, std::nullopt);
  }

  Client& client_;
  Broker& broker_;
  const ipc::SpawnReq& request_;
  const os::Instant received_ = os::now();
  // Shared with the exit waiter, which outlives the request and waits for the session to be listed.
  const std::shared_ptr<os::StopFlag> listed_ = std::make_shared<os::StopFlag>();
  std::optional<WakeClaimGuard> claim_;
  std::shared_ptr<HostedSession> session_;
  std::shared_ptr<Outbox> outbox_;
};

// The endpoint names a perch, and its session's files: it must not lead out of their folders. A
// shell's is nested in its owner's ("bob/shells/x"), so each of its parts is a perch's name.
Result<> check_endpoint(const ipc::SpawnReq& request) {
  if (request.endpoint.empty()) return {};
  for (const std::string_view part : text::split(request.endpoint, "/")) {
    if (const auto name = PerchName::parse(part); !name) {
      return fail(ErrorKind::invalid_input, "bad spawn endpoint: {}", name.error());
    }
  }
  return {};
}

}  // namespace

Result<> dispatch_spawn(Client& client, const ipc::SpawnReq& request) {
  KIV_TRY(check_endpoint(request));
  Spawn spawn(client, request, /*fresh=*/false);
  const SessionRef live = spawn.pass_gate();
  if (!live) return spawn.build();
  os::report(
      "SPAWN_DEDUP:{}: endpoint already has a live session {} — single-flight wake no-op ack",
      request.endpoint, live->id);
  spawn.grant(*live);
  return {};
}

Result<> dispatch_spawn_fresh(Client& client, const ipc::SpawnReq& request) {
  KIV_TRY(check_endpoint(request));
  Spawn spawn(client, request, /*fresh=*/true);
  const SessionRef live = spawn.pass_gate();
  if (!live) return spawn.build();
  os::report(
      "SPAWN_FRESH_CONFLICT:{}: endpoint already has a live session {} — typed conflict, no "
      "session created",
      request.endpoint, live->id);
  client.reply(ipc::SpawnConflict{request.endpoint, live->id});
  return {};
}

}  // namespace kiv::broker
