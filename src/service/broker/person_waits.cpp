#include "service/broker/person_waits.h"

#include <algorithm>
#include <tuple>

#include "base/os/file.h"
#include "base/os/output.h"
#include "base/text/trim.h"
#include "core/protocol/event.h"

namespace kiv::broker {
namespace {

// More than wait behind a person's line at once, as far as anyone has seen.
constexpr std::size_t most_told_kept = 256;

}  // namespace

void PersonWaits::tell(std::string_view envelope) {
  const auto event = protocol::parse_event(text::strip_suffix(envelope, "\n").value_or(envelope));
  const std::string id(event ? event->attr("msg-id").value_or("") : "");
  if (!id.empty()) {
    const std::lock_guard lock(mutex_);
    if (std::ranges::find(told_, id) != told_.end()) return;
    told_.push_back(id);
    if (told_.size() > most_told_kept) told_.pop_front();
  }
  os::report(
      "INJECT_WAITS_FOR_PERSON:{}: the person at the keyboard has begun a line — message {} waits "
      "until they end it (enter, ctrl+c, ctrl+u) or let go of the session",
      endpoint_, id.empty() ? "(with no id)" : id);
}

void PersonWaits::begin() const {
  if (perch_) std::ignore = os::write_file(perch_->waits_for_person_file(), "");
}

void PersonWaits::end() const {
  if (perch_) std::ignore = os::remove_file_if_present(perch_->waits_for_person_file());
}

}  // namespace kiv::broker
