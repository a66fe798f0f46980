/*
 * Tests the memory of failed addresses, the lease jump and the address reconciliation. A fake
 * clock makes expiry exact, a temporary home holds the epoch counter, and a table of cases runs
 * the reconciliation on a fresh book each time.
 */
#include "core/trust/roster_upkeep.h"

#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"

namespace kiv::trust {
namespace {

using namespace std::chrono_literals;
using home::testing::TestHome;
using os::testing::FakeClock;
using os::testing::must;

// The id says whose address it is; the port only makes addresses of one peer differ.
json::Value address(std::string_view id, int port) { return json::Object{{"id", id}, {"p", port}}; }

TEST(FailedAddrs, RemembersAnAddressForTenMinutesOrUntilCleared) {
  FakeClock clock;
  FailedAddrs failed(clock);
  for (const int port : {1, 2, 3}) failed.note_failed("ann", address("x", port));
  // Port 3 is noted for both peers, so it must survive clear_peer("ann") and serve the expiry
  // check further down.
  failed.note_failed("bob", address("x", 3));
  failed.note_failed("bob", json::Value());
  EXPECT_FALSE(failed.is_failed(json::Value()));
  // The same fields in another order count as a different address, so this one was not noted.
  EXPECT_FALSE(failed.is_failed(json::Object{{"p", 1}, {"id", "x"}}));

  failed.clear_addr(address("x", 1));
  EXPECT_FALSE(failed.is_failed(address("x", 1)));
  EXPECT_TRUE(failed.is_failed(address("x", 2)));
  failed.clear_peer("ann");
  EXPECT_FALSE(failed.is_failed(address("x", 2)));

  // 599 s is still within the ten minutes; one more second makes exactly 600 s, at which the
  // address is already forgotten.
  clock.advance(599s);
  EXPECT_TRUE(failed.is_failed(address("x", 3)));
  clock.advance(1s);
  EXPECT_FALSE(failed.is_failed(address("x", 3)));
}

TEST(RosterUpkeep, TheLeaseGoesPastTheNodesOwnRows) {
  const TestHome home;
  RosterStore roster;
  // The 50 belongs to another node and must not count: the ceiling is 7, so the lease becomes 8.
  roster.members = {{.pubkey_hex = "me", .lease_epoch = 7}, {.pubkey_hex = "x", .lease_epoch = 50}};
  const auto counter = EpochSource::load(home);
  EXPECT_EQ(heal_self_lease(roster, "me", counter), 8);
  // Takes the counter from 8 to 9. That is already past 7, so healing again must not move it.
  must(counter.next_epoch());
  EXPECT_EQ(heal_self_lease(roster, "me", counter), 9);

  // Turns "blocked" into a directory, so a counter cannot be written at that path. The jump fails
  // and the lease stays 0.
  home.dir.write("blocked/file", "");
  EXPECT_EQ(heal_self_lease(roster, "me", EpochSource::load_from(home / "blocked")), 0);
}

TEST(RosterUpkeep, ARowReplacesOnlyAnAddressThatIsNoGood) {
  const json::Value offered = address("ann", 2);
  const json::Value failing = address("ann", 3);
  // `taken` is both the expected return value and the choice of which address must be in the book
  // afterwards: the row's or the stored one.
  const struct {
    std::string_view name;
    std::optional<json::Value> stored;
    bool suspect;
    std::optional<json::Value> in_row;
    bool taken;
  } cases[] = {
      {"unknown", {}, false, offered, true},
      {"unknown, though it failed", {}, false, failing, true},
      {"good", address("ann", 1), false, offered, false},
      {"another's", address("bob", 1), false, offered, true},
      {"suspect", address("ann", 1), true, offered, true},
      {"suspect, and no better", address("ann", 1), true, failing, false},
      {"forged", {}, false, address("bob", 2), false},
      {"no address", {}, false, {}, false},
  };
  // This clock never advances, so the failed address stays failed through all the cases.
  const FakeClock clock;
  FailedAddrs failed(clock);
  failed.note_failed("ann", failing);
  for (const auto& [name, stored, suspect, in_row, taken] : cases) {
    SCOPED_TRACE(name);
    PeerAddrStore book;
    if (stored) book.addrs["ann"] = *stored;
    if (suspect) book.mark_suspect("ann");
    // The node's own row is valid and comes first in each case, to show that it is skipped and
    // does not end the loop.
    const RosterEntry rows[] = {{.pubkey_hex = "me", .address = address("me", 1)},
                                {.pubkey_hex = "ann", .address = in_row}};
    EXPECT_EQ(reconcile_peeraddrs(book, "me", rows, failed), taken);
    EXPECT_EQ(book.get("ann") ? std::optional(*book.get("ann")) : std::nullopt,
              taken ? in_row : stored);
    EXPECT_EQ(book.get("me"), nullptr);
  }
}

}  // namespace
}  // namespace kiv::trust
