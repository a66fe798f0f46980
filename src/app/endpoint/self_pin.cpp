/*
 * Gathers what the disk says of the caller's endpoint and renders it as a short text. Data goes
 * one way: view_self reads the perch into a SelfView, self_pin adds the node's name and the drop
 * folder, and render_self_pin turns the SelfPin into text without touching the disk. An id that
 * does not parse passes through all three as a view without a record.
 */
#include "app/endpoint/self_pin.h"

#include <utility>

#include "base/os/file.h"
#include "base/text/quote.h"
#include "base/text/trim.h"
#include "core/adapter/profiles.h"
#include "core/home/liveness.h"
#include "core/home/perch.h"
#include "core/peer/node_names.h"
#include "service/live/drop_dir.h"

namespace kiv::endpoint {
namespace {

using text::escape_controls;

// Nothing for a value that is absent or blank.
std::string clause(fmt::format_string<std::string> form, const std::optional<std::string>& value) {
  if (!value || text::is_blank(*value)) return {};
  // Trimmed before it is escaped: an escaped line feed at the end would be ordinary text that
  // trimming leaves in place.
  return fmt::format(form, escape_controls(text::trim(*value)));
}

std::string psyche_clause(const std::optional<home::PsycheHostError>& error) {
  if (!error) return {};
  // Begins with its own line feed, as the other fault clauses do, so an absent fault leaves no
  // empty line.
  return fmt::format("\n  psyche-host: FAILED ({}; {} attempt{}; {})",
                     escape_controls(error->reason), error->attempts,
                     error->attempts == 1 ? "" : "s", escape_controls(error->ts));
}

std::string perch_text(const SelfView& self) {
  if (!self.info) return "(no local perch)";
  return fmt::format("{}  ready={} alive={}{}", self.info->type.tag(), self.ready, self.alive,
                     self.unbound ? "  UNBOUND" : "");
}

}  // namespace

// Gives nothing as soon as one link is missing: no adapter in the record, an adapter that does not
// resolve, a manifest without a commune folder, or a folder that cannot be resolved for the
// record's cwd.
std::optional<std::string> registered_drop_dir(const Home& home, const home::InfoJson& info) {
  if (!info.adapter) return std::nullopt;
  const auto found = adapter::resolve_option(home, *info.adapter);
  if (!found || !found->manifest.session.commune_dir) return std::nullopt;
  const auto dir = live::resolve_endpoint_drop_dir(*found->manifest.session.commune_dir, info.cwd);
  return dir ? std::optional(dir->native()) : std::nullopt;
}

// An absent record becomes an empty one, so its clauses vanish and the first line is left, with
// the drop folder if the pin has one.
std::string render_self_pin(const SelfPin& pin) {
  const home::InfoJson info = pin.info.value_or(home::InfoJson{});
  return fmt::format("SELF: {}  {}", escape_controls(pin.id), escape_controls(pin.perch_text)) +
         clause("  — {}", info.resources) + clause("  (self @ {})", pin.node) +
         psyche_clause(info.faults.psyche_host_error) +
         clause("\n  commune drop dir: {}", pin.drop_dir) +
         clause(
             "\n  input-translation: FAILED ({}) — typed input may not reach this session; start a "
             "fresh one with `kiv endpoint start <id>`",
             info.hosting.translation_fault) +
         clause("\n  host: FAILED — the daemon could not host or resume this endpoint ({})",
                info.faults.host_error);
}

SelfView view_self(const Home& home, std::string id) {
  const auto name = PerchName::parse(id);
  // The id is kept even when it is not valid, so that it can still be shown. With no record,
  // perch_text says that there is no local perch.
  if (!name) return {.id = std::move(id)};
  const home::Perch perch(home, *name);
  // The perch is built from the parsed name beforehand, so the id can be moved into the view here.
  return {.id = std::move(id),
          .info = home::read_info(perch),
          .ready = os::exists(perch.ready_file()),
          .alive = home::is_perch_alive(perch),
          .unbound = home::is_perch_unbound(perch)};
}

SelfPin self_pin(const Home& home, const SelfView& self) {
  return {.id = self.id,
          .perch_text = perch_text(self),
          .node = peer::node_ident_display(home),
          .info = self.info,
          .drop_dir = self.info ? registered_drop_dir(home, *self.info) : std::nullopt};
}

}  // namespace kiv::endpoint
