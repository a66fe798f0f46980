#pragma once

#include <string>
#include <vector>

#include "base/os/testing/results.h"
#include "core/home/perch.h"
#include "core/home/spool.h"

namespace kiv::mail::testing {

using Bodies = std::vector<std::string>;

// What waits in the perch's spool, oldest first.
inline Bodies spooled(const home::Perch& perch) {
  Bodies bodies;
  for (const auto& row : os::testing::must(home::peek_all(perch))) bodies.push_back(row.body);
  return bodies;
}

}  // namespace kiv::mail::testing
