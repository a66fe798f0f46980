/*
 * Builds one line of shell text that pipes a note into `kiv endpoint monic`, with a JSON trigger
 * that matches the sender's id as plain text, not as a pattern.
 */
#include "core/trust/classify_command.h"

#include "base/json/json.h"
#include "core/protocol/ids.h"

namespace kiv::trust {

std::optional<std::string> classify_command(std::string_view verb, std::string_view id,
                                            std::string_view note) {
  if (!protocol::validate_endpoint_id(id)) return std::nullopt;
  const json::Object trigger{{"kind", "sender"}, {"pattern", id}, {"regex", false}};
  return fmt::format(R"(printf '%s' "{}" | kiv endpoint monic {} --target {} --triggers '[{}]')",
                     note, verb, id, json::write(trigger));
}

}  // namespace kiv::trust
