#include "service/shell/link_sink.h"

#include "base/text/split.h"
#include "core/home/shell_records.h"
#include "core/protocol/event_kinds.h"
#include "service/shell/frames.h"

namespace kiv::shell {
namespace {

std::string compose_event_frame(const mail::IoEvent& event) {
  if (protocol::is_boundary_kind(event.kind)) {
    return compose_boundary_frame(event.endpoint, event.kind, event.digest_seq);
  }
  const protocol::BoundedPayload payload = protocol::bound_payload(event.payload);
  return compose_io_frame(event.endpoint, event.kind, payload.text, event.digest_seq,
                          payload.truncated, event.mid);
}

Result<> mirror_to_shells(const Home& home, const mail::IoEvent& event) {
  std::optional<std::string> frame;
  std::vector<std::string> failures;
  for (const home::ShellInstance& each : home::list_shells(home, event.endpoint)) {
    const ShellRef shell{event.endpoint, each.id};
    const auto token = read_link_token(shell.perch(home));
    if (!token) continue;
    if (!frame) frame = compose_event_frame(event);
    auto spooled = spool_shell_mirror(home, shell, stamp_frame(link_key(*token), *frame));
    if (!spooled) failures.push_back(fmt::format("{}: {}", each.id.str(), spooled.error()));
  }
  if (failures.empty()) return {};
  return fail(ErrorKind::other, "{}", text::join(failures, "; "));
}

}  // namespace

mail::IoSink shell_link_sink() {
  return {"shell-link", [](const Home& home, const mail::IoEvent& event, std::uint64_t) {
            return mirror_to_shells(home, event);
          }};
}

}  // namespace kiv::shell
