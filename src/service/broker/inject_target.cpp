#include "service/broker/inject_target.h"

#include <tuple>

#include "base/os/output.h"
#include "base/text/trim.h"
#include "core/home/info_updates.h"
#include "core/home/spool.h"

namespace kiv::broker {

InjectTarget::InjectTarget(std::string endpoint, std::optional<Path> perch,
                           std::shared_ptr<InputWriter> input, std::shared_ptr<const OutputLog> log)
    : endpoint(std::move(endpoint)),
      perch(std::move(perch)),
      input(std::move(input)),
      log(std::move(log)) {}

void InjectTarget::respool(const Letter& letter) const {
  // With its line feed it would not be known for an event, and come back wrapped in another.
  const std::string_view event =
      text::strip_suffix(letter.envelope, "\n").value_or(letter.envelope);
  Result<> spooled = fail("the endpoint has no perch");
  if (perch && letter.row) {
    // It is this process's, held or settled already: a settled one is never claimed again.
    spooled = home::release_at(*perch, std::span(&*letter.row, 1));
  } else if (perch) {
    spooled = home::spool_message_at(*perch, "", event);
  }
  if (spooled) return;
  os::report("TRANSLATION_FAULT_RESPOOL:{}: failed to re-spool ({}) — message dropped", endpoint,
             spooled.error());
}

void InjectTarget::prepare_settling(const Letter& letter) const {
  if (!perch || !letter.row) return;
  const std::lock_guard lock(settling_mutex);
  if (!settling) settling.emplace(*perch);
  std::ignore = settling->open();  // Else the settle opens it.
}

void InjectTarget::settle(const Letter& letter) const {
  if (!perch || !letter.row) return;
  const std::lock_guard lock(settling_mutex);
  if (!settling) settling.emplace(*perch);
  const Result<> settled = settling->settle(*letter.row);
  if (settled) return;
  os::report("INJECT_SETTLE_FAIL:{}: typed message {} stays claimed ({}) — it may be typed again",
             endpoint, *letter.row, settled.error());
}

void InjectTarget::stamp_translation_fault(std::optional<std::string_view> reason) const {
  if (perch) std::ignore = home::set_translation_fault(*perch, reason);
}

}  // namespace kiv::broker
