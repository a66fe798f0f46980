#include "core/mail/last_message.h"

#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"
#include "core/home/perch.h"

namespace kiv::mail {
namespace {

TEST(LastMessage, KeepsTheFirstTenWords) {
  const os::testing::TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
      {" \n", R"("","truncated":false)"},
      {"1 2 3\n4\u30005 6 7 8 9 10 ", R"("1 2 3 4 5 6 7 8 9 10","truncated":false)"},
      {"1 2 3 4 5 6 7 8 9 10 11", R"("1 2 3 4 5 6 7 8 9 10","truncated":true)"},
      {R"(<EVENT type="msg">a<br>b</EVENT>)", R"("a b","truncated":false)"},
      {R"(<EVENT type="x">a</EVENT>)", R"("<EVENT type=\"x\">a</EVENT>","truncated":false)"},
  };
  for (const auto& [payload, stored] : cases) {
    os::testing::must(
        lastmsg::record_at(home::Perch::listed(dir / "bob"), Direction::inbound, {}, payload, 7));
    EXPECT_EQ(dir.read("bob/last-msg-in.json"),
              fmt::format(R"({{"at_ms":7,"excerpt":{}}})", stored));
  }
}

}  // namespace
}  // namespace kiv::mail
