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

void InjectTarget::respool_envelope(std::string_view envelope) const {
  // With its line feed it would not be known for an event, and come back wrapped in another.
  const std::string_view event = text::strip_suffix(envelope, "\n").value_or(envelope);
  const Result<> spooled =
      perch ? home::spool_message_at(*perch, "", event) : fail("the endpoint has no perch");
  if (spooled) return;
  os::report("TRANSLATION_FAULT_RESPOOL:{}: failed to re-spool ({}) — message dropped", endpoint,
             spooled.error());
}

void InjectTarget::stamp_translation_fault(std::optional<std::string_view> reason) const {
  if (perch) std::ignore = home::set_translation_fault(*perch, reason);
}

}  // namespace kiv::broker
