/*
 * Stores a periodic job's anchor and interval in one small JSON file per name, so that its
 * deadlines keep their phase across an update. The shapes give the JSON names, and open picks the
 * anchor, saves it and returns it.
 */
#include "core/home/deadline_anchor.h"

#include "base/json/shape.h"
#include "base/json/store.h"

namespace kiv::home {

const json::Names<StartReason>& shape_of(json::For<StartReason>) {
  static const json::Names<StartReason> names{
      {StartReason::cold, "cold"},
      {StartReason::crash, "crash"},
      {StartReason::update, "update"},
  };
  return names;
}

const json::Shape<DeadlineAnchor>& shape_of(json::For<DeadlineAnchor>) {
  static const json::Shape<DeadlineAnchor> shape{
      json::required("anchor_ms", &DeadlineAnchor::anchor_ms),
      json::required("interval_ms", &DeadlineAnchor::interval_ms),
  };
  return shape;
}

namespace {

// The name is usually a session id, and is made safe as one is.
Path anchor_path(const Home& home, std::string_view name) {
  return home / fmt::format("deadline-{}.json", SessionKey::of(name));
}

}  // namespace

Result<DeadlineAnchor> DeadlineAnchor::open(const Home& home, std::string_view name,
                                            std::uint64_t interval_ms, StartReason reason,
                                            std::uint64_t now_ms) {
  constexpr std::uint64_t default_interval_ms = 5'000;
  const json::Store store{.path = anchor_path(home, name), .layout = json::Layout::compact};
  DeadlineAnchor anchor{now_ms, interval_ms == 0 ? default_interval_ms : interval_ms};
  if (reason == StartReason::update) {
    // Only the stored anchor is taken, never the stored interval: 1000 and 60000 on disk, opened
    // with 250, give 1000 and 250. Without a readable file the anchor stays at now_ms.
    anchor.anchor_ms =
        json::load_if_readable<DeadlineAnchor>(store.path).value_or(anchor).anchor_ms;
  }
  // Saved after every kind of start, so that a later update finds the anchor in use now; if saving
  // fails, the caller gets the error and no anchor.
  KIV_TRY(json::save_store(store, anchor));
  return anchor;
}

}  // namespace kiv::home
