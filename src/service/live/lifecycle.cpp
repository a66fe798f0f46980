#include "service/live/lifecycle.h"

#include <algorithm>
#include <tuple>

#include "base/os/file.h"
#include "base/os/output.h"
#include "core/adapter/profiles.h"
#include "core/home/address_registry.h"
#include "core/home/info_updates.h"
#include "core/home/perch.h"
#include "core/mail/io_bus.h"
#include "core/trust/host_label.h"

namespace kiv::live {
namespace {

// False once stopped. The wall clock may be set back meanwhile, so it is read again after a sleep.
bool wait_until(std::uint64_t deadline_ms, const os::Clock& clock, const os::StopFlag& stop) {
  while (const std::uint64_t remaining_ms = os::age_ms(clock.now_ms(), deadline_ms)) {
    if (!stop.sleep(os::from_ms(remaining_ms))) break;
  }
  return !stop.stopped();
}

}  // namespace

PerchName psyche_id_of(const PerchName& id) {
  return PerchName::parse(id.str() + "-psyche").value();
}

std::uint64_t next_deadline(const home::DeadlineAnchor& anchor, std::uint64_t at_ms) {
  if (at_ms <= anchor.anchor_ms) return anchor.anchor_ms;
  const std::uint64_t past_ms = (at_ms - anchor.anchor_ms) % anchor.interval_ms;
  return past_ms == 0 ? at_ms : at_ms + std::min(anchor.interval_ms - past_ms, UINT64_MAX - at_ms);
}

std::optional<BrainLifecycle> BrainLifecycle::make(const Home& home, PsycheSetup setup,
                                                   const os::Clock& clock) {
  if (!setup.manifest.session.psyche_init) return std::nullopt;
  return BrainLifecycle(home, std::move(setup), clock);
}

BrainLifecycle::BrainLifecycle(const Home& home, PsycheSetup setup, const os::Clock& clock)
    : id_(std::move(setup.id)),
      perch_(home, id_),
      option_(std::move(setup.option)),
      config_(std::move(setup.config)),
      clock_(&clock),
      commune_dir_(setup.manifest.session.commune_dir),
      signoff_dir_(setup.manifest.session.signoff_dir),
      node_label_(trust::node_fill_label(std::nullopt)),
      runtime_{.home = home,
               .manifest = std::move(setup.manifest),
               .adapter_dir = std::move(setup.adapter_dir),
               .endpoint_id = id_.str()},
      manifest_text_(read_manifest_file()),
      budgets_(home, id_, clock) {
  runtime_.adapter_name = runtime_.manifest.adapter.name;
}

// A relative directory is not swept: what lies there is ingested by the first tick.
void BrainLifecycle::sweep_on_start() const {
  const auto file = psyche_drop_file(signoff_dir_, std::nullopt, id_, DropKind::signoff);
  if (file && os::remove_file(*file)) os::report("SIGNOFF_SWEEP:{} (removed stale sentinel)", id_);
}

void BrainLifecycle::run_pulse_loop(const os::StopFlag& stop, home::StartReason reason) {
  const std::uint64_t period_ms = config_.pulse_period_ms;
  const home::DeadlineAnchor anchor =
      home::DeadlineAnchor::open(home(), current_session().value_or("pulse"), period_ms, reason,
                                 clock_->now_ms())
          .value_or(home::DeadlineAnchor{clock_->now_ms(), std::max<std::uint64_t>(period_ms, 1)});
  budgets_.seed_latches_from_perch();

  std::uint64_t deadline_ms = next_deadline(anchor, clock_->now_ms());
  while (wait_until(deadline_ms, *clock_, stop)) {
    reload_manifest_if_changed();
    const TickReport report = pulse_tick();
    if (report.ingest) budgets_.note_outcome(PsycheWork::ingest, *report.ingest);
    if (report.outcome) budgets_.note_outcome(PsycheWork::turn, *report.outcome);

    // Ticks that a long one has overrun are skipped.
    const std::uint64_t now_ms = clock_->now_ms();
    deadline_ms = next_deadline(anchor, std::max(deadline_ms, now_ms) + 1);
    if (report.next_tick_ms) deadline_ms = std::min(deadline_ms, now_ms + *report.next_tick_ms + 1);
  }
}

void BrainLifecycle::reload_manifest_if_changed() {
  auto text = read_manifest_file();
  if (!text || text == manifest_text_) return;
  auto bare = adapter::Manifest::from_toml_str(*text);
  if (!bare) return;
  auto merged = adapter::resolve_option_onto(*std::move(bare), home(), option_);
  if (!merged) return;
  runtime_.manifest = *std::move(merged);
  manifest_text_ = std::move(text);
}

Result<bool> BrainLifecycle::graceful_signoff() {
  const Session session = current_session();
  const Result<> echoed = session ? fire_echo(session, "signoff") : Result<>{};
  const auto unreadied = os::remove_file_if_present(perch_.ready_file());
  if (home::terminal_normalize(perch_, session).value_or(false)) {
    std::ignore = home::unregister_address(home(), id_);
  } else {
    os::report("SIGNOFF_OFFLINE_SKIP:{}: perch absent or taken by a newer session — leaving it",
               id_);
  }
  KIV_TRY(with_context("echo failed during signoff", echoed));
  KIV_TRY(with_context("teardown failed during signoff", unreadied));
  return session.has_value();
}

BrainLifecycle::Session BrainLifecycle::current_session() const {
  std::string session = record().session_id;
  return session.empty() ? std::nullopt : Session(std::move(session));
}

std::string BrainLifecycle::own_subnet() const {
  const std::string subnet = record().home_subnet.value_or("");
  return subnet.empty() ? "local" : subnet;
}

adapter::KeyMap BrainLifecycle::base_keys(const Session& session) const {
  adapter::KeyMap keys{{"id", id_.str()}, {"subnet", own_subnet()}};
  if (session) keys["session_id"] = *session;
  if (node_label_ && !node_label_->empty()) keys["node"] = *node_label_;
  return keys;
}

IngestTarget BrainLifecycle::ingest_target(const std::optional<std::string>& cwd) const {
  return {.home = home(),
          .id = id_,
          .project = project_id_for_endpoint_cwd(home(), cwd),
          .now_ms = clock_->now_ms(),
          .window_ms = config_.protection_window_ms};
}

std::optional<std::string> BrainLifecycle::read_manifest_file() const {
  if (!runtime_.adapter_dir) return std::nullopt;
  auto text = os::read_text_file(*runtime_.adapter_dir / adapter::manifest_file_name);
  return text ? std::optional(*std::move(text)) : std::nullopt;
}

void BrainLifecycle::publish(std::string kind, std::string payload) const {
  mail::publish_io(
      home(), {.endpoint = id_, .kind = std::move(kind), .payload = std::move(payload)}, *clock_);
}

}  // namespace kiv::live
