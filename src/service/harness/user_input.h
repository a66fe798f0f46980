#pragma once

#include <string_view>

#include "core/home/home.h"

namespace kiv::harness {

// Tells the broker of a user's words that name paths, which may lie on the machine that the user
// types on. Waits half a second at most, and says so on standard error if the broker declines.
void report_user_input(const Home& home, const PerchName& endpoint, std::string_view session,
                       std::string_view text);

}  // namespace kiv::harness
