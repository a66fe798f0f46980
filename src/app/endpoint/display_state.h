// How an endpoint's state is shown, in the listing and in the picker alike.
#pragma once

#include <string_view>

namespace kiv::endpoint {

// In the order in which the listing sorts them.
enum class EpDisplay { online, harness_only, controlled, unbound, suspended, offline };

struct DisplayStyle {
  std::string_view label;
  std::string_view square;
  std::string_view color;  // An SGR code.
};

constexpr DisplayStyle style_of(EpDisplay display) {
  switch (display) {
    case EpDisplay::online: return {"ONLINE", "■", "32"};
    case EpDisplay::harness_only: return {"ONLINE - HARNESS ONLY", "▢", "93"};
    case EpDisplay::controlled: return {"ONLINE + CONTROLLED", "■", "34"};
    case EpDisplay::unbound: return {"UNBOUND", "■", "31"};
    case EpDisplay::suspended: return {"SUSPENDED", "■", "90"};
    case EpDisplay::offline: break;
  }
  return {"OFFLINE", "▢", "90"};
}

}  // namespace kiv::endpoint
