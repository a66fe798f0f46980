#pragma once

#include <string_view>

#include "base/os/testing/results.h"
#include "core/home/perch.h"
#include "core/home/spool.h"
#include "core/mail/deliver.h"

namespace kiv::mail::testing {

enum class Sent { delivered, spooled };

// As a sender on this node does with a message that is not typed in: to the endpoint's listener,
// or else into its spool.
inline Sent send(const Home& home, const PerchName& to, std::string_view from,
                 std::string_view body) {
  if (deliver_tcp(home, to, from, body)) return Sent::delivered;
  os::testing::must(home::spool_message(home::Perch(home, to), from, body));
  return Sent::spooled;
}

}  // namespace kiv::mail::testing
