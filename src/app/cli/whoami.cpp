// kiv whoami: the calling session's own endpoint, from local files alone.
#include <optional>
#include <string>

#include "app/cli/family.h"
#include "app/endpoint/self_pin.h"
#include "base/json/shape.h"
#include "core/home/caller.h"

namespace kiv::cli {
namespace {

constexpr std::string_view details =
    "Resolves the calling session to its endpoint ($FEN_SESSION_ID / $KIV_AGENT_ID / process "
    "ancestry) and prints that one endpoint's SELF line — id, liveness, description. Never "
    "enumerates the roster, never derives projects, never touches git or the network, so it "
    "answers in bounded time from hooks and scripts under deadlines. For the full roster view use "
    "`kiv endpoint list`.";

struct WhoamiJson {
  std::optional<std::string> id;
  std::optional<std::string> state;
  std::optional<bool> ready;
  std::optional<bool> alive;
  std::optional<bool> unbound;
  std::optional<std::string> description;
};

const json::Shape<WhoamiJson>& shape_of(json::For<WhoamiJson>) {
  static const json::Shape<WhoamiJson> shape{
      json::nullable("id", &WhoamiJson::id),
      json::optional("state", &WhoamiJson::state),
      json::optional("ready", &WhoamiJson::ready),
      json::optional("alive", &WhoamiJson::alive),
      json::optional("unbound", &WhoamiJson::unbound),
      json::optional("description", &WhoamiJson::description),
  };
  return shape;
}

constexpr std::string_view no_perch =
    "NO_PERCH: this session owns no endpoint on this node — commands run in a session that kiv "
    "hosts speak as its endpoint: `kiv go <id>` takes you into one (`kiv endpoint list` names "
    "them, and `kiv endpoint create <id>` makes one)";

int cmd_whoami(const Invocation& call) {
  const auto id = home::detect_self_id(call.home());
  if (!id) {
    if (!call.json()) return failed("{}", no_perch);
    print_json(WhoamiJson{});
    return 1;
  }
  const endpoint::SelfView self = endpoint::view_self(call.home(), *id);
  if (call.json()) {
    return print_json(
        WhoamiJson{.id = id,
                   .state = self.info ? std::optional(self.info->type.tag()) : std::nullopt,
                   .ready = self.ready,
                   .alive = self.alive,
                   .unbound = self.unbound,
                   .description = self.info ? self.info->resources : std::nullopt});
  }
  os::println("{}", endpoint::render_self_pin(endpoint::self_pin(call.home(), self)));
  return 0;
}

}  // namespace

Command whoami_command() {
  return Command("whoami", "Who am I? This session's own endpoint, identity-only and fast")
      .details(details)
      .runs(cmd_whoami);
}

}  // namespace kiv::cli
