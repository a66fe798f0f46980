// What a psyche does in one pulse.
#include <mutex>
#include <set>
#include <tuple>

#include "base/crypto/random.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/text/quote.h"
#include "base/text/utf8.h"
#include "core/adapter/template_keys.h"
#include "core/home/commune_intent.h"
#include "core/home/info_updates.h"
#include "core/home/markers.h"
#include "core/home/psyche_custody.h"
#include "service/live/echo_gate.h"
#include "service/live/history.h"
#include "service/live/intents.h"
#include "service/live/lifecycle.h"
#include "service/live/rest.h"
#include "service/live/resume_context.h"
#include "service/live/turn.h"

namespace kiv::live {
namespace {

// For what would be true again at every tick: once for each code and endpoint in this process.
void warn_once(std::string_view code, const PerchName& id, std::string_view text) {
  static std::mutex mutex;
  static auto& warned = *new std::set<std::string>;  // Pulses run on while the process ends.
  const std::string subject = fmt::format("{}:{}", code, id);
  const std::scoped_lock lock(mutex);
  if (warned.insert(subject).second) os::report("{}: {}", subject, text);
}

void warn_of_basis(const PerchName& id, TurnEchoGate::Basis basis) {
  if (basis == TurnEchoGate::Basis::modified) {
    warn_once("TURN_ECHO_AGE_MTIME", id,
              "this filesystem carries no creation time for the turn sentinel — the window is "
              "measured from the MOST RECENT reported turn end (mtime) instead of the oldest "
              "un-fired one (birthtime), so work-driven echoes land later than the window "
              "nominally promises");
  } else if (basis == TurnEchoGate::Basis::unreadable) {
    warn_once("TURN_ECHO_AGE_UNREADABLE", id,
              "the turn sentinel's age could not be read (metadata failure, or a stamp in the "
              "future from clock skew) — FIRED anyway rather than skipped, because an echo we "
              "cannot justify skipping is cheaper than a context delta we silently drop");
  }
}

Result<> write_with_parents(const Path& file, std::string_view content) {
  KIV_TRY(os::create_parent_directories(file));
  return os::write_file(file, content);
}

}  // namespace

TickReport BrainLifecycle::pulse_tick() {
  keep_rest_state();
  TickReport report{.ingest = ingest_pending()};

  const bool edge = take_edge_echo_gate(perch_);
  const TurnEchoGate gate = take_turn_echo_gate(perch_, *clock_);
  if (gate.verdict == TurnEchoGate::Verdict::wait) report.next_tick_ms = gate.remaining_ms;
  if (gate.verdict == TurnEchoGate::Verdict::fire) {
    warn_of_basis(id_, gate.basis);
  } else if (!edge) {
    return report;
  }

  const PsycheOutcome turn = take_turn();
  const PsycheOutcome echo = echo_after_turn();
  report.outcome = turn ? echo : turn;
  return report;
}

void BrainLifecycle::keep_rest_state() {
  const auto reading = read_rest(perch_);
  if (!reading || reading->state == RestState::active) {
    std::ignore = home::set_last_active(perch_, clock_->now_ms());
  } else if (reading->state == RestState::dormant) {
    const RestOptions options{.default_auto_suspend_ms = config_.auto_suspend_after_ms,
                              .now_ms = clock_->now_ms()};
    const auto echo = [this] { return fire_echo(current_session(), "rest-transition"); };
    std::ignore = rest_event_with_echo(home(), id_, RestEvent::idle, options, echo);
  }
}

std::optional<PsycheOutcome> BrainLifecycle::ingest_pending() {
  auto first = commune_dir_ ? ingest_from(*commune_dir_) : std::nullopt;
  if (!signoff_dir_ || signoff_dir_ == commune_dir_) return first;
  auto second = ingest_from(*signoff_dir_);
  const bool first_failed = first && !*first;
  return first_failed || !second ? first : second;
}

std::optional<PsycheOutcome> BrainLifecycle::ingest_from(const std::string& dir) {
  const auto cwd = record().cwd;
  const auto resolved = resolve_endpoint_drop_dir(dir, cwd);
  if (!resolved) {
    warn_once("DROP_INGEST_SKIP", id_,
              fmt::format("relative drop dir {} has no endpoint cwd to resolve against — context "
                          "ingest skipped until bind records a cwd",
                          text::quote(dir)));
    return std::nullopt;
  }
  // Finding the project takes git, which a tick with nothing to do should not start.
  if (!has_drops(*resolved, id_)) return std::nullopt;

  const auto drops = ingest_drops(ingest_target(cwd), *resolved);
  if (!drops) {
    const std::string message = fmt::format("ingest: {}", drops.error());
    os::report("PSYCHE_INGEST_FAIL:{}: {}", id_, message);
    publish("COMMUNE_FAIL", message);
    return PsycheOutcome(fail("{}", message));
  }
  for (const Ingested& drop : *drops) {
    if (drop.kind != DropKind::commune || drop.deferred) continue;
    publish("COMMUNE", drop.body);
    home::consume_intent(perch_);
  }
  return drops->empty() ? std::nullopt : std::optional(PsycheOutcome{});
}

PsycheOutcome BrainLifecycle::take_turn() {
  const auto& role = roles().psyche_resume;
  if (!role) {
    warn_once("PSYCHE_ROLE_ABSENT", id_,
              "manifest declares no [session.psyche_resume] role — psyche turns skipped (no "
              "strikes; declare the role to enable them)");
    std::ignore = home::set_psyche_role_absent(perch_, "psyche_resume", *clock_);
    return {};
  }
  std::ignore = home::set_psyche_role_absent(perch_, std::nullopt, *clock_);

  // Opened first: a new psyche is given its context only once, so its first turn must run.
  auto notifier = notify::Notifier::open(home(), *clock_);
  if (!notifier) return fail("turn: notif store: {}", notifier.error());
  const PerchName psyche = psyche_id_of(id_);
  const home::Perch psyche_perch(home(), psyche, id_);
  adapter::ManifestRuntime runtime = runtime_;
  runtime.spawn_env.merge(record().read_env);

  const auto output = run_psyche_turn(runtime, prepare_turn(psyche_perch),
                                      {.budget = invocation_budget(&*role), .input = "<pulse/>\n"});
  if (!output) {
    const TurnFault fault = output.error().kind;
    if (fault == TurnFault::session_lost) {
      std::ignore = home::clear_psyche_sid(psyche_perch);
      os::report("PSYCHE_RESEED:{}", id_);
    }
    return fail(fault == TurnFault::timed_out ? ErrorKind::timed_out : ErrorKind::other, "turn: {}",
                output.error());
  }
  const RelayContext relay{home(), *notifier, psyche.str(), own_subnet()};
  for (const PsycheIntent& intent : parse_psyche_intents(*output)) {
    std::ignore = relay_intent(relay, intent);
  }
  return {};
}

// A psyche that resumes its session knows the context already, and finds its file empty.
adapter::KeyMap BrainLifecycle::prepare_turn(const home::Perch& psyche_perch) const {
  std::string context;
  auto own_session = home::read_psyche_sid(psyche_perch);
  if (!own_session) {
    own_session = crypto::mint_uuid_v4();
    if (const auto kept = home::write_psyche_sid(psyche_perch, *own_session); !kept) {
      os::report("PSYCHE_CUSTODY_WRITE_FAIL:{}: {}", id_, kept.error());
    }
    context = first_turn_context();
  }
  const Path context_file = psyche_perch.dir() / "psyche-context.txt";
  if (const auto written = write_with_parents(context_file, context); !written) {
    os::report("PSYCHE_CONTEXT_WRITE_FAIL:{}: {}", id_, written.error());
  }

  adapter::KeyMap keys = base_keys(own_session);
  if (const Session parent = current_session()) keys["parent_session_id"] = *parent;
  keys["psyche_context_file"] = text::utf8_lossy(context_file.native());
  return keys;
}

std::string BrainLifecycle::first_turn_context() const {
  const auto cwd = record().cwd;
  const PendingDrops pending{
      .commune = resolve_filedrops(commune_dir_, cwd, std::nullopt, id_, DropKind::commune),
      .signoff = resolve_filedrops(signoff_dir_, cwd, std::nullopt, id_, DropKind::signoff)};
  return download_psyche_context(home(), id_, project_id_for_endpoint_cwd(home(), cwd), pending)
      .value_or("<fresh-psyche/>");
}

// After a boundary, it is the session that ended there that has not been summed up.
PsycheOutcome BrainLifecycle::echo_after_turn() {
  const Session ended = home::take_boundary_echo_at(perch_);
  const Result<> echoed =
      ended ? fire_echo(ended, "boundary") : fire_echo(current_session(), "pulse");
  if (!echoed) os::report("PSYCHE_COMMUNE_SYNC_FAIL:{}: {}", id_, echoed.error());
  return with_context("commune-sync", echoed);
}

Result<> BrainLifecycle::fire_echo(const Session& session, std::string_view trigger) {
  const auto& role = roles().echo_commune;
  if (!role) {
    warn_once("ECHO_ROLE_ABSENT", id_,
              "manifest declares no [session.echo_commune] role — commune-sync skipped (the role "
              "is optional)");
    return {};
  }
  const auto cwd = record().cwd;
  const std::vector<std::string> history = history_of(session);
  adapter::ManifestRuntime runtime = runtime_;
  runtime.spawn_cwd = cwd;
  const std::chrono::seconds budget = invocation_budget(&*role);

  // It stays if the echo fails, so that the next session learns that a commune is missing.
  home::record_intent(perch_, {.trigger = std::string(trigger),
                               .started_ms = clock_->now_ms(),
                               .budget_secs = static_cast<std::uint64_t>(budget.count())});
  const std::string brief =
      KIV_TRY(run_echo_commune(runtime, id_, base_keys(session), history, budget));
  const auto routed = ingest_body(ingest_target(cwd), brief);
  if (!routed) {
    publish("COMMUNE_FAIL", fmt::format("echo brief route failed: {}", routed.error()));
    return fail("routing the echo brief into the context store failed: {}", routed.error());
  }
  if (routed->deferred_project) {
    os::report("ECHO_PROJECT_UNROUTABLE:{}: project slice discarded (no project anchor)", id_);
  }
  publish("COMMUNE", brief);
  home::consume_intent(perch_);
  budgets_.note_outcome(PsycheWork::turn, {});
  return {};
}

// An echo without history is better than none.
std::vector<std::string> BrainLifecycle::history_of(const Session& session) const {
  const auto& table = runtime_.manifest.history;
  if (!table) return {};
  adapter::KeyMap keys = base_keys(session);
  adapter::inject_adapter_keys(keys, runtime_.adapter_dir, runtime_.adapter_name);
  keys.merge(record().read_env);
  return fetch_history(*table, keys, perch_, adapter::invocation_budget(nullptr))
      .value_or(std::vector<std::string>{});
}

}  // namespace kiv::live
