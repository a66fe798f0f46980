/*
 * Gives the text that tells an endpoint its role. For the engine room it fills a constant template
 * with two pieces built from the surface table, so the text follows that table when a surface is
 * added or its default changes. For any other id it reads the live-role file under the home's
 * tracked directory.
 */
#include "core/trust/role_text.h"

#include "base/os/file.h"
#include "base/text/split.h"
#include "core/context/layout.h"
#include "core/trust/engine_room.h"
#include "core/trust/surface.h"

namespace kiv::trust {
namespace {

// A format string: role_text fills the first {} with the surface rows and the second with
// default_on_note, in that order, and a literal brace added to the text would have to be doubled.
// The first {} stands directly before "A rule covers", so what fills it has to end its own last
// line.
constexpr std::string_view engine_room_template =
    R"(Seat: engine room, this node's admin surface for node-tier access policy.

## Rule tiers — first match wins
| # | tier                     | subjects                        | written with                          |
|---|--------------------------|---------------------------------|---------------------------------------|
| 1 | endpoint-scope rule rows | endpoint / node / subnet-any-of | kiv endpoint access <subject>         |
| 2 | node-scope rule rows     | node / subnet-any-of            | kiv node access <subject>             |
| 3 | endpoint mode            | per-surface or blanket          | endpoint owner                        |
| 4 | node mode                | per-surface or blanket          | kiv api access-node-mode              |
|   |                          |                                 | kiv api access-node-surface-mode (ER) |
| 5 | captured subnet mode     | per shared subnet               | join capture / access-refresh         |
Nothing matched ⇒ open. DISCOVER: open at every closed tier unless a rule or
per-surface mode names it.

## Control surfaces
{}A rule covers only the surfaces it lists; unlisted surfaces fall through to the
tiers below. {}

## Discipline (binding on this seat)
- A rule does exactly what its tuple says. After every write, restate the
  written tuple verbatim — subject, tier, surfaces — never a paraphrase of
  what was intended.
- Endpoint-scope ≠ node-wide. An instruction that doesn't name its tier
  ("allow DISCOVER under MY_SUBNET") gets a clarifying question, not a guess.
- A notice printed at accept time (conjunction, surface-default) is relayed
  to the human as printed, not reinterpreted.
)";

// Lists the default-on surfaces in table order, joined by commas. With none, it gives a different
// sentence, since the usual one would name an empty list and deny that a blanket closed posture
// reaches everything.
std::string default_on_note() {
  text::Pieces names;
  for (const surface::Row& row : surface::table()) {
    if (row.default_on) names.push_back(row.name);
  }
  if (names.empty()) {
    return "On by default: none — a blanket closed posture reaches every\nsurface above.";
  }
  return fmt::format(
      "On by default, and so NOT reached by a blanket closed\n"
      "posture: {}. The per-surface verb in tier 4 is the only thing that closes one.",
      text::join(names, ", "));
}

}  // namespace

std::optional<std::string> role_text(const Home& home, const PerchName& id) {
  // Compared before any path is built, so a live-role file stored under the engine room's id is
  // not read.
  if (id == engine_room_id) {
    return fmt::format(engine_room_template, surface::control_surface_rows_in(surface::table()),
                       default_on_note());
  }
  auto role = os::read_text_file(context::live_role_file(home.tracked_dir(), id));
  // The reason for a failed read is dropped: the caller gets the same empty result for each kind
  // of failure.
  return role ? std::optional(*std::move(role)) : std::nullopt;
}

}  // namespace kiv::trust
