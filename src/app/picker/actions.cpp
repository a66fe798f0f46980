#include "app/picker/actions.h"

#include "app/endpoint/purge.h"
#include "app/picker/shortcut.h"
#include "base/os/file.h"
#include "core/home/perch.h"

namespace kiv::picker {
namespace {

std::string purge(const Home& home, PickerModel& model, const Purge& request) {
  using enum endpoint::PurgeVerdict;
  model.mode = PickerMode::browse;
  const auto id = EndpointId::parse(request.id);
  if (!id) return fmt::format("! purge failed: {}", id.error());

  const endpoint::PurgeOutcome outcome = endpoint::purge_endpoint_core(home, *id, false);
  if (!os::exists(home::Perch(home, *id).dir())) model.remove_endpoint(*id);
  switch (outcome.verdict) {
    case purged: return "PURGED:" + request.id;
    case reset: return "engine room RESET (binding cleared)";
    case needs_elevation: return "! engine-room reset refused: run it elevated";
    case own_session: return "! purge refused: this session's own endpoint";
    case online: return "! purge refused: endpoint is online";
    case stop_survived:
      return "! purge refused: session still running" +
             (outcome.root_pid ? fmt::format(" (root pid {})", *outcome.root_pid) : "");
    case no_such_endpoint: return "! purge failed: no such endpoint";
    case perch_remove_failed: break;
  }
  return "! purge failed: " + outcome.error;
}

std::string change_adapter(const Home& home, PickerModel& model, const ChangeAdapter& request) {
  model.mode = PickerMode::options;
  const Result<> changed = write_adapter_change(home, request.id, request.adapter);
  if (!changed) return fmt::format("! adapter change failed: {}", changed.error());
  model.apply_adapter_change(request.adapter);
  return "✓ harness adapter set: " + request.adapter;
}

std::string set_shortcut(const Home& home, const WriteShortcut& request) {
  const Path dir = os::current_directory().value_or(".");
  const std::string base = shortcut_basename(home, request.adapter);
  const Result<ShortcutWrite> write = write_shortcut(dir, base, request.id);
  if (!write) return fmt::format("! shortcut write failed: {}", write.error());

  const std::string path = dir / shortcut_name(base, request.id);
  switch (*write) {
    case ShortcutWrite::written: return "✓ shortcut written: " + path;
    case ShortcutWrite::updated: return "✓ shortcut updated: " + path;
    case ShortcutWrite::regenerated:
      return "✓ shortcut regenerated (it was a pre-`go` launcher): " + path;
    case ShortcutWrite::refused: break;
  }
  return "! refused: " + path + " exists and was not written by kiv (not overwritten)";
}

}  // namespace

bool carry_out_within(const Home& home, PickerModel& model, const Outcome& outcome) {
  if (const auto* const request = std::get_if<Purge>(&outcome)) {
    model.notice = purge(home, model, *request);
  } else if (const auto* const change = std::get_if<ChangeAdapter>(&outcome)) {
    model.notice = change_adapter(home, model, *change);
  } else if (const auto* const shortcut = std::get_if<WriteShortcut>(&outcome)) {
    model.notice = set_shortcut(home, *shortcut);
  } else {
    return false;
  }
  return true;
}

Result<> write_adapter_change(const Home& home, std::string_view id, std::string_view option) {
  const PerchName name = KIV_TRY(PerchName::parse(id));
  return home::mutate_info(home::Perch(home, name),
                           [&](home::InfoJson& info) { info.adapter = option; });
}

}  // namespace kiv::picker
