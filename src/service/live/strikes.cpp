/*
 * Counts what goes wrong in a row with a psyche's work and turns it into latched texts. An outcome
 * lands in its work's own slot or in the shared time-out slot, and a count that reaches its budget
 * becomes a latch and starts again from zero. After each outcome the latches still held are
 * written out together. Seeding therefore has to come before the first outcome, or the latches of
 * an earlier brain are missing from what is written.
 */
#include "service/live/strikes.h"

#include <algorithm>
#include <tuple>

#include "base/os/environment.h"
#include "base/os/output.h"
#include "base/text/split.h"
#include "core/home/info_updates.h"

namespace kiv::live {
namespace {

// Zero would latch at the first failure, and a budget above 32 bits could not be reached by a
// slot's count, so both fall back to the default, as an unset variable does.
std::uint64_t budget_from(std::string_view variable, std::uint64_t otherwise) {
  const std::uint64_t budget = os::env_unsigned(variable).value_or(0);
  return budget == 0 || budget > UINT32_MAX ? otherwise : budget;
}

}  // namespace

void PsycheBudgets::seed_latches_from_perch() {
  const auto info = home::read_info(perch_);
  if (!info || !info->faults.psyche_host_error) return;
  for (const auto& [name, latch] : info->faults.psyche_host_error->slots) {
    if (auto* slot = std::ranges::find(slots_, name, &Slot::name); slot != slots_.end()) {
      slot->latch = latch;
    } else {
      os::report(
          "PSYCHE_SLOT_UNKNOWN:{} (ignored, not seeded — this binary owns no latch that clears "
          "it): {}",
          id_, name);
    }
  }
}

void PsycheBudgets::note_outcome(PsycheWork work, const PsycheOutcome& outcome) {
  Slot& slot = slots_.at(std::to_underlying(work));
  if (outcome) {
    slot.clear();
    // The time-out slot is shared, so an ingest that succeeds also lifts a latch that turns had
    // set there.
    timeouts().clear();
  } else if (outcome.error().kind == ErrorKind::timed_out) {
    // The work's own strikes stay as they are: a failure, a time-out and a failure make two
    // strikes, not one.
    note_timeout(slot, outcome.error());
  } else {
    note_failure(slot, outcome.error());
  }
  write_composed_stamp();
}

void PsycheBudgets::note_timeout(const Slot& work, const Error& error) {
  const std::uint64_t budget = budget_from("KIV_PSYCHE_TIMEOUT_STRIKE_BUDGET", 10);
  Slot& slot = timeouts();
  os::report("PSYCHE_TIMEOUT:{} ({} kill {}/{}): {}", id_, work.name, ++slot.count, budget, error);
  if (slot.count < budget) return;
  // With a budget of 10 the tenth time-out latches "10x", and the text is next replaced after ten
  // more.
  slot.latch = fmt::format("psyche {} timed out {}x consecutively (bound kills, not a defect): {}",
                           work.name, std::exchange(slot.count, 0), error);
}

void PsycheBudgets::note_failure(Slot& work, const Error& error) {
  const std::uint64_t budget = budget_from("KIV_PSYCHE_TURN_STRIKE_BUDGET", 3);
  os::report("PSYCHE_TURN_FAIL:{} ({} strike {}/{}): {}", id_, work.name, ++work.count, budget,
             error);
  if (work.count < budget) return;
  work.latch = fmt::format("psyche {} failed {}x consecutively: {}", work.name,
                           std::exchange(work.count, 0), error);
}

void PsycheBudgets::write_composed_stamp() const {
  text::Pieces latches;
  std::map<std::string, std::string> by_name;
  for (const Slot& slot : slots_) {
    if (!slot.latch) continue;
    latches.push_back(*slot.latch);
    by_name[slot.name] = *slot.latch;
  }
  const auto reason = latches.empty() ? std::nullopt : std::optional(text::join(latches, " | "));
  std::ignore = home::set_psyche_host_error(perch_, reason, by_name, *clock_);
}

}  // namespace kiv::live
