// A mode answers for the senders on other nodes that no rule is about.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/fwd.h"

namespace kiv::trust {

enum class Mode { open, closed };

// The modes of one scope: an endpoint, the node or a subnet.
struct Modes {
  std::optional<Mode> all;  // The blanket mode.
  std::map<std::string, Mode, std::less<>> per_surface;

  bool empty() const { return !all && per_surface.empty(); }

  // The surface's own mode. An exact key goes before one that differs in case.
  std::optional<Mode> named(std::string_view surface) const;
  // Its own mode, or else the blanket if that reaches it.
  std::optional<Mode> governing(std::string_view surface) const;

  // Both take out every spelling of the surface.
  void set(std::string_view surface, Mode mode);
  bool clear(std::string_view surface);

  bool operator==(const Modes&) const = default;
};

const json::Names<Mode>& shape_of(json::For<Mode>);
const json::Shape<Modes>& shape_of(json::For<Modes>);

}  // namespace kiv::trust
