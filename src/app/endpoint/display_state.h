// How an endpoint's state is shown, in the listing and in the picker alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/home/perch.h"
#include "core/home/perch_entries.h"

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

// How many messages wait for the line that a person has begun in the endpoint's session: the
// daemon marks the perch while one waits, and all that is still to be handed over waits behind it.
std::uint64_t waiting_for_person(const home::PerchEntry& entry, const home::Perch& perch);

// Said beside the state, where there are any: "2 messages wait for a person's line".
std::string waiting_for_person_words(std::uint64_t waiting);

}  // namespace kiv::endpoint
