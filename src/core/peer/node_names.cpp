#include "core/peer/node_names.h"

#include <fmt/format.h>

#include "base/text/ascii.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"
#include "core/trust/host_label.h"
#include "core/trust/node_key.h"

namespace kiv::peer {

std::string key_prefix(std::string_view node) { return std::string(text::first_scalars(node, 8)); }

std::string node_label_display(std::string_view node, std::optional<std::string_view> label) {
  if (!label || text::is_blank(*label)) return key_prefix(node) + "…";
  return fmt::format("{} ({}…)", *label, key_prefix(node));
}

std::string node_ident_display(const Home& home) {
  const auto identity = trust::load_or_create_node_key(home);
  if (identity) return node_label_display(identity->node_id(), trust::os_hostname());
  if (identity.error().kind != ErrorKind::invalid_data) return "this node";
  return "this node, whose identity/node.key is damaged (`kiv node` says what to do)";
}

bool node_qualifier_names(std::string_view node, std::optional<std::string_view> label,
                          std::string_view qualifier) {
  if (qualifier.empty()) return false;
  return text::equals_ignoring_ascii_case(node.substr(0, qualifier.size()), qualifier) ||
         (label && text::equals_ignoring_ascii_case(*label, qualifier));
}

}  // namespace kiv::peer
