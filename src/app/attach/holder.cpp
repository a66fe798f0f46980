#include "app/attach/holder.h"

#include "base/text/quote.h"
#include "base/text/unicode.h"
#include "core/peer/node_labels.h"
#include "core/trust/node_key.h"

namespace kiv::attach {

std::string holder_named(const Home& home, std::string_view node) {
  const auto own = trust::own_node_hex(home);
  if (own && own->str() == node) return std::string(another_window_here);
  const auto labels = peer::known_node_label_map(home);
  const auto label = labels.find(text::to_lower(node));
  const bool is_named = label != labels.end() && !label->second.empty();
  return text::escape_controls(is_named ? label->second : node);
}

}  // namespace kiv::attach
