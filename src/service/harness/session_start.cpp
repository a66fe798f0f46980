#include "service/harness/session_start.h"

#include <string>

#include "base/json/json.h"
#include "core/context/invalidation.h"
#include "core/home/perch.h"
#include "core/mail/io_bus.h"

namespace kiv::harness {

void note_session_start(const Home& home, const PerchName& id, const home::InfoJson& info,
                        home::SessionTrigger trigger) {
  const home::SessionEntry entry{.ts = os::system_clock().now_rfc3339(),
                                 .session_id = info.session_id,
                                 .trigger = trigger,
                                 .cwd = info.cwd,
                                 .adapter = info.adapter};
  if (home::sessions_log::append(home::Perch(home, id), entry).value_or(false)) {
    mail::publish_io(home, {.endpoint = id, .kind = std::string(json::name_of(trigger))});
  }
  context::nudge(home, context::EndpointScope{id.str(), info.cwd});
}

}  // namespace kiv::harness
