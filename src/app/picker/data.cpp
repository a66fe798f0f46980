#include "app/picker/data.h"

#include <algorithm>

#include "app/endpoint/defaults.h"
#include "app/endpoint/skeleton.h"
#include "app/picker/shortcut.h"
#include "base/text/trim.h"
#include "core/adapter/local_profiles.h"
#include "core/peer/node_names.h"
#include "core/trust/node_key.h"

namespace kiv::picker {
namespace {

// Each harness adapter, followed by the profiles it ships and then by the user's own.
std::vector<AdapterOption> build_adapter_tree(const Home& home) {
  std::vector<AdapterOption> options;
  for (const auto& [record, manifest] : adapter::registered(home)) {
    if (manifest.adapter.kind != adapter::AdapterKind::harness) continue;
    std::vector<std::string> profiles;
    for (const auto& [name, overlay] : manifest.profiles) profiles.push_back(name);
    std::ranges::move(adapter::local_profile_names(home, record.name),
                      std::back_inserter(profiles));

    options.push_back({record.name});
    for (const std::string& profile : profiles) options.push_back({record.name, profile});
  }
  return options;
}

std::string own_node_label(const Home& home) {
  const std::optional<NodeId> node = trust::own_node_hex(home);
  if (!node) return "local";
  const std::string label = endpoint::node_label_map(home)[node->str()];
  return text::is_blank(label) ? peer::node_label_display(*node) : label;
}

}  // namespace

PickerModel gather_model(const Home& home) {
  const std::optional<std::string> cwd = endpoint::current_folder();
  const context::Project project = context::project_id_and_display_for_dir(cwd.value_or("."));
  PickerModel model{.project_id = project.id,
                    .project_display = project.display,
                    .node_label = own_node_label(home),
                    .cwd_text = cwd.value_or(""),
                    .adapters = build_adapter_tree(home),
                    .endpoints = endpoint::gather_endpoints(home),
                    .subnets = endpoint::anchor_candidates(home, cwd)};

  for (const AdapterOption& option : model.adapters) model.shortcut_bases[option.label()];
  for (const EndpointRow& row : model.endpoints) model.shortcut_bases[row.adapter];
  for (auto& [option, base] : model.shortcut_bases) base = shortcut_basename(home, option);
  return model;
}

}  // namespace kiv::picker
