/*
 * Keeps a file of which endpoint sent to which node and when, and uses it to tell a reply from an
 * unasked message. note_outbound records the pair with its time, and classify_inbound looks for
 * the same pair within the window. Both go through outbound_file, so they share one path and
 * layout.
 */
#include "core/trust/recent_outbound.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/shape.h"
#include "base/json/store.h"
#include "base/os/missing_files.h"
#include "core/trust/sightings.h"

namespace kiv::trust {
namespace {

// 15 minutes in milliseconds (15 x 60 x 1000). Recording and classifying both use it, so a change
// moves both together.
constexpr std::uint64_t reply_window_ms = 900'000;

struct OutboundRow {
  std::string endpoint;
  std::string node;
  std::uint64_t ts_ms = 0;
};

struct RecentOutbound {
  std::vector<OutboundRow> rows;
};

const json::Shape<OutboundRow>& shape_of(json::For<OutboundRow>) {
  static const json::Shape<OutboundRow> shape{
      json::required("endpoint", &OutboundRow::endpoint),
      json::required("node", &OutboundRow::node),
      json::required("ts_ms", &OutboundRow::ts_ms),
  };
  return shape;
}

const json::Shape<RecentOutbound>& shape_of(json::For<RecentOutbound>) {
  static const json::Shape<RecentOutbound> shape{json::defaulted("rows", &RecentOutbound::rows)};
  return shape;
}

json::Store outbound_file(const Home& home) {
  return {.path = home.trust_dir() / "recent-outbound.json",
          .lenient = true,
          .layout = json::Layout::compact};
}

}  // namespace

void note_outbound(const Home& home, std::string_view endpoint, std::string_view node,
                   std::uint64_t now_ms) {
  const OutboundRow sent{std::string(endpoint), std::string(node), now_ms};
  std::ignore = json::update_store<RecentOutbound>(outbound_file(home), [&](RecentOutbound& all) {
    // A row is known by endpoint and node together, the same pair that classify_inbound compares.
    record_sighting(all.rows, sent, &OutboundRow::ts_ms, reply_window_ms,
                    [&](const auto& row) { return row.endpoint == endpoint && row.node == node; });
  });
}

bool classify_inbound(const Home& home, std::string_view endpoint, std::string_view node,
                      std::uint64_t now_ms) {
  // Only a node that has sent to another has the file, and every message that arrives looks for
  // it. One that cannot be read counts as empty.
  json::Store store = outbound_file(home);
  const os::MissingFiles::Look look = os::MissingFiles::before(store.path);
  // A known absence ends the call before the file is opened.
  if (look.known_missing) return false;
  store.lenient = false;
  const auto loaded = json::load_store_if_present<RecentOutbound>(store);
  // Only a load that succeeded and found no file is noted as missing. After a failed load nothing
  // is noted, so the next message tries the file again.
  if (loaded && !*loaded) os::MissingFiles::found_missing(look);
  const RecentOutbound all = loaded && *loaded ? **loaded : RecentOutbound{};
  // The limit is inclusive: a row stamped 1,000,000 still makes a message at 1,900,000 a reply,
  // but not one at 1,900,001.
  return std::ranges::any_of(all.rows, [&](const OutboundRow& row) {
    return row.endpoint == endpoint && row.node == node &&
           os::age_ms(row.ts_ms, now_ms) <= reply_window_ms;
  });
}

}  // namespace kiv::trust
