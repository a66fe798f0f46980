#include "core/trust/modes.h"

#include "base/json/shape.h"
#include "base/text/ascii.h"
#include "core/trust/surface.h"

namespace kiv::trust {

std::optional<Mode> Modes::named(std::string_view surface) const {
  if (const auto exact = per_surface.find(surface); exact != per_surface.end()) {
    return exact->second;
  }
  for (const auto& [name, mode] : per_surface) {
    if (text::equals_ignoring_ascii_case(name, surface)) return mode;
  }
  return std::nullopt;
}

std::optional<Mode> Modes::governing(std::string_view surface) const {
  const std::optional<Mode> own = named(surface);
  return own || surface::default_on(surface) ? own : all;
}

void Modes::set(std::string_view surface, Mode mode) {
  clear(surface);
  per_surface.emplace(surface, mode);
}

bool Modes::clear(std::string_view surface) {
  return std::erase_if(per_surface, [&](const auto& entry) {
           return text::equals_ignoring_ascii_case(entry.first, surface);
         }) > 0;
}

const json::Names<Mode>& shape_of(json::For<Mode>) {
  static const json::Names<Mode> names{{Mode::open, "open"}, {Mode::closed, "closed"}};
  return names;
}

const json::Shape<Modes>& shape_of(json::For<Modes>) {
  static const json::Shape<Modes> shape{
      json::optional("all", &Modes::all),
      json::omittable("per_surface", &Modes::per_surface),
  };
  return shape;
}

}  // namespace kiv::trust
