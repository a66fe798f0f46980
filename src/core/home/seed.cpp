/*
 * Maps Seed and SeedResult to JSON: a seed must have parent_pid, session_id and created, while a
 * missing cwd, or a missing seed in a result, reads as none.
 */
#include "core/home/seed.h"

#include "base/json/shape.h"

namespace kiv::home {

const json::Shape<Seed>& shape_of(json::For<Seed>) {
  static const json::Shape<Seed> shape{
      json::required("parent_pid", &Seed::parent_pid),
      json::required("session_id", &Seed::session_id),
      json::optional("cwd", &Seed::cwd),
      json::required("created", &Seed::created),
  };
  return shape;
}

const json::Shape<SeedResult>& shape_of(json::For<SeedResult>) {
  static const json::Shape<SeedResult> shape{json::optional("seed", &SeedResult::seed)};
  return shape;
}

}  // namespace kiv::home
