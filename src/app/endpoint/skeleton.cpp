/*
 * Offers the subnets a new endpoint can be anchored to and writes its first record. The two halves
 * meet in the list of recent homes: write_skeleton records the choice under the project, and
 * anchor_candidates reads it back to order the next offer. Both derive the project through
 * project_of, and must go on doing so to find each other's entries.
 */
#include "app/endpoint/skeleton.h"

#include <algorithm>

#include "core/context/project.h"
#include "core/home/recent_homes.h"

namespace kiv::endpoint {
namespace {

std::optional<std::string> project_of(const std::optional<std::string>& cwd) {
  return cwd ? std::optional(context::project_id_for_dir(*cwd)) : std::nullopt;
}

// The recently used names first, the most recent leading, and then the rest. None comes twice.
std::vector<std::string> order_by_mru(std::span<const std::string> names,
                                      std::span<const std::string> recent) {
  std::vector<std::string> ordered;
  // With names a, b, c and recent c, x, c, a this gives c, a, b: x is not among the names, and the
  // second c is already there.
  for (const auto& list : {recent, names}) {
    for (const std::string& name : list) {
      if (std::ranges::count(names, name) > 0 && std::ranges::count(ordered, name) == 0) {
        ordered.push_back(name);
      }
    }
  }
  return ordered;
}

}  // namespace

std::vector<std::string> anchor_candidates(const Home& home,
                                           const std::optional<std::string>& cwd) {
  return order_by_mru(trust::SubnetStore::load(home).names(),
                      home::mru_preference(home, project_of(cwd)));
}

Result<> write_skeleton(const Home& home, const trust::AnchoredSkeleton& skeleton) {
  const bool written = KIV_TRY(trust::create_anchored_skeleton(home, skeleton, os::system_clock()));
  // The choice is remembered only when a record was really made, so a call that finds one already
  // there does not disturb the order of later offers.
  if (written && skeleton.home_subnet) {
    home::record_home(home, project_of(skeleton.cwd), *skeleton.home_subnet);
  }
  return {};
}

}  // namespace kiv::endpoint
