#include "core/trust/peer_addrs.h"

#include <gmock/gmock.h>

#include "base/os/testing/forked.h"

namespace kiv::trust {
namespace {

TEST(PeerAddrs, ASuspectAddressIsNoRouteUntilItIsProvedAgain) {
  const json::Value address = json::Object{{"id", "k"}, {"addrs", json::Array{}}};
  PeerAddrStore book;
  EXPECT_FALSE(book.mark_suspect("k"));
  EXPECT_TRUE(book.put("k", address));
  EXPECT_FALSE(book.put("k", json::Object{{"addrs", json::Array{}}, {"id", "k"}}));

  EXPECT_TRUE(book.mark_suspect("k"));
  EXPECT_FALSE(book.valid_route("k"));
  EXPECT_TRUE(book.put("k", address));
  EXPECT_EQ(*book.valid_route("k"), address);

  book.mark_suspect("k");
  EXPECT_TRUE(book.forget("k"));
  EXPECT_FALSE(book.is_suspect("k"));
}

TEST(PeerAddrs, AnAddressOfAnotherNodeIsNeitherStoredNorDialled) {
  const std::pair<json::Value, std::string_view> cases[] = {
      {json::Object{{"id", "other"}}, "Some(\"other\")"},
      {json::Object{{"id", 7}}, "None"},
      {nullptr, "None"},
  };
  for (const auto& [address, shown] : cases) {
    PeerAddrStore book;
    const auto run = os::testing::run_forked([&] {
      EXPECT_FALSE(book.put("k", address));
      EXPECT_FALSE(book.get("k"));
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, fmt::format("PEERADDR_INVARIANT_REJECT:k: refused a mapping whose "
                                   "address.id is {} (outer key must equal address.id)\n",
                                   shown));
    book.addrs["k"] = address;
    EXPECT_FALSE(book.valid_route("k"));
  }
}

}  // namespace
}  // namespace kiv::trust
