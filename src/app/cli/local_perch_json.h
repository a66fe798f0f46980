// An endpoint of this node, as the JSON listings show it.
#pragma once

#include "base/json/value.h"
#include "core/home/perch_entries.h"

namespace kiv::cli {

// The members that every listing has; one that knows more adds its own after them.
inline json::Object local_perch_json(const home::PerchEntry& entry) {
  return {{"id", std::string_view(entry.id)},
          {"state", entry.state},
          {"address", entry.address},
          {"ready", entry.ready},
          {"alive", entry.alive},
          {"unbound", entry.unbound}};
}

}  // namespace kiv::cli
