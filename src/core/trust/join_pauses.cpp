/*
 * Keeps the paused subnets in one JSON file under the identity directory, and filters and words
 * them for display. The caller passes in the time, so a listing and its descriptions agree only if
 * both are given the same `now_secs`.
 */
#include "core/trust/join_pauses.h"

#include "base/json/shape.h"
#include "base/text/timefmt.h"

namespace kiv::trust {

json::Store JoinPauses::file(const Home& home) {
  return {.path = home.identity_dir() / "join-pauses.json", .lenient = true};
}

std::vector<JoinPause> JoinPauses::current(std::uint64_t now_secs) const {
  std::vector<JoinPause> held;
  for (const JoinPause& pause : pauses) {
    // A pause that ends at 100 still holds at 99 and no longer at 100.
    if (pause.until_secs > now_secs) held.push_back(pause);
  }
  return held;
}

Result<> JoinPauses::save(const Home& home, const std::vector<JoinPause>& pauses) {
  // The list takes the place of the stored one, so a pause left out of it is dropped.
  return update(home, [&](JoinPauses& store) { store.pauses = pauses; });
}

std::string describe_pause(const JoinPause& pause, std::uint64_t now_secs) {
  std::string from;
  for (const std::string& address : pause.from) {
    // The first address brings its own lead-in, so no addresses add nothing, while "a" and "b"
    // give ", from a, b".
    from += from.empty() ? ", from " : ", ";
    from += address;
  }
  // The times are unsigned: without the comparison a pause already over would wrap to a huge
  // number instead of showing 0s.
  return fmt::format("joins paused until {} (in {}s) after {} failed attempt{}{}",
                     text::rfc3339_utc(pause.until_secs),
                     pause.until_secs > now_secs ? pause.until_secs - now_secs : 0, pause.failures,
                     pause.failures == 1 ? "" : "s", from);
}

const json::Shape<JoinPause>& shape_of(json::For<JoinPause>) {
  static const json::Shape<JoinPause> shape{
      json::required("subnet", &JoinPause::subnet),
      json::required("failures", &JoinPause::failures),
      json::required("until_secs", &JoinPause::until_secs),
      json::defaulted("from", &JoinPause::from),
  };
  return shape;
}

const json::Shape<JoinPauses>& shape_of(json::For<JoinPauses>) {
  static const json::Shape<JoinPauses> shape{
      json::defaulted("pauses", &JoinPauses::pauses),
  };
  return shape;
}

}  // namespace kiv::trust
