/*
 * Leads one peer down the chain of sources by spoiling them one at a time, then checks the two
 * functions that load from the home. The book and the failed addresses carry over from step to
 * step, so the order matters.
 */
#include "core/trust/route.h"

#include <gtest/gtest.h>

#include "base/json/names.h"
#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "core/trust/node_key.h"

namespace kiv::trust {
namespace {

using os::testing::must;

json::Value at(std::string_view id, std::string_view place) {
  return json::Object{{"id", id}, {"addrs", json::Array{place}}};
}

TEST(Route, TriesTheBookThenTheRosterThenTheBareId) {
  const home::testing::TestHome home;
  // A real key, because the discovery leg needs an id that parses as a public key; "junk" and
  // "unlisted" do not.
  const std::string peer = must(load_or_create_node_key(home)).node_id().str();
  const json::Value bare = json::Object{{"id", peer}, {"addrs", json::Array{}}};
  // The first two rows must be passed over, one without an address and one with another node's.
  // "later" must stay unused even once "listed" has failed.
  const RosterStore roster{.members = {{.pubkey_hex = peer},
                                       {.pubkey_hex = peer, .address = at("other", "stolen")},
                                       {.pubkey_hex = peer, .address = at(peer, "listed")},
                                       {.pubkey_hex = peer, .address = at(peer, "later")},
                                       {.pubkey_hex = "junk", .address = at("junk", "listed")}}};
  PeerAddrStore book;
  FailedAddrs failed(os::system_clock());
  const auto expect = [&](std::string_view node, std::string_view leg, const json::Value& address) {
    const Route route = choose_route(node, book, roster.members, &failed);
    EXPECT_EQ(json::name_of(route.leg), leg);
    // A route without an address is compared as JSON null.
    EXPECT_EQ(route.address.value_or(nullptr), address) << leg;
  };

  book.put(peer, at(peer, "cached"));
  // Noting the cached address as failed must not matter; only marking the peer suspect takes it
  // out of use.
  failed.note_failed(peer, at(peer, "cached"));
  expect(peer, "cache", at(peer, "cached"));
  book.mark_suspect(peer);
  expect(peer, "roster", at(peer, "listed"));
  failed.note_failed(peer, at(peer, "listed"));
  expect(peer, "failed-addr-skip-then-discovery", bare);
  failed.note_failed("junk", at("junk", "listed"));
  expect("junk", "failed-addr-skip-then-unresolved", nullptr);
  expect("unlisted", "unresolved", nullptr);

  // Only the roster is saved, not the book. So seed_first_addr falls to the bare id, while
  // route_for finds "listed", as it knows nothing of the failure noted above.
  must(RosterStore::update(home, [&](RosterStore& stored) { stored = roster; }));
  EXPECT_EQ(seed_first_addr(home, peer), bare);
  EXPECT_EQ(route_for(home, peer), at(peer, "listed"));
}

}  // namespace
}  // namespace kiv::trust
