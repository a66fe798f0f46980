#include "core/home/commune_intent.h"

#include <gmock/gmock.h>

#include "core/home/testing/test_home.h"

namespace kiv::home {
namespace {

TEST(CommuneIntent, StandsUntilConsumed) {
  const testing::TestHome home;
  const home::Perch perch = home.perch("bob");
  record_intent(perch, {"pulse", 1700, 90});
  EXPECT_EQ(home.dir.read("fenery/bob/commune-intent.json"),
            "{\n  \"trigger\": \"pulse\",\n  \"started_ms\": 1700,\n  \"budget_secs\": 90\n}");
  EXPECT_EQ(read_intent(perch), (CommuneIntent{"pulse", 1700, 90}));
  consume_intent(perch);
  EXPECT_EQ(read_intent(perch), std::nullopt);
  home.dir.write("fenery/bob/commune-intent.json", R"({"trigger":"pulse","started_ms":1})");
  EXPECT_EQ(read_intent(perch), std::nullopt);
}

}  // namespace
}  // namespace kiv::home
