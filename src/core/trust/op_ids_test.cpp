#include "core/trust/op_ids.h"

#include <set>

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "core/protocol/testing/names.h"

namespace kiv::trust {
namespace {

using os::testing::must;

// Receivers remember every id that they took, so a number given out twice would make them drop a
// new operation as a repeat.
TEST(OpIds, NoNumberIsGivenTwiceByBlocksCommandsOrADaemonThatStartedAgain) {
  const home::testing::TestHome home;
  const NodeId node = protocol::testing::node_id('a');
  OpIdBlocks daemon(home, node);
  const OpId first = must(daemon.next());
  EXPECT_EQ(first.text, fmt::format("{}:cli:{}", node, first.number));

  // A command draws beyond the block, and the daemon goes on within it.
  const std::uint64_t drawn = must(cli_op_counter(home).next_epoch());
  EXPECT_EQ(must(daemon.next()).number, first.number + 1);
  EXPECT_GT(drawn, first.number + 1);

  // A daemon that starts again, as after a crash, skips what the last one left.
  OpIdBlocks again(home, node);
  EXPECT_GT(must(again.next()).number, drawn);

  std::set<std::uint64_t> given{first.number, first.number + 1, drawn};
  for (int more = 0; more < 600; ++more) {
    EXPECT_TRUE(given.insert(must(daemon.next()).number).second);
    EXPECT_TRUE(given.insert(must(again.next()).number).second);
    if (more % 100 == 0) {
      EXPECT_TRUE(given.insert(must(cli_op_counter(home).next_epoch())).second);
    }
  }
}

// A command takes the daemon's id from its text, and must use the same number for its own broker.
TEST(OpIds, AreReadBackFromTheirTextAlone) {
  const NodeId node = protocol::testing::node_id('a');
  const OpId written = cli_op_id(node, 18'446'744'073'709'551'615U);
  const std::optional<OpId> read = read_cli_op_id(written.text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->number, written.number);
  EXPECT_EQ(read->text, written.text);

  const std::string prefix = node.str() + ":cli:";
  for (const std::string& text :
       {std::string(), prefix, prefix + "12x", prefix + "-1", prefix + " 1", std::string(":cli:5"),
        node.str() + ":pump:5", prefix + "18446744073709551616"}) {
    EXPECT_FALSE(read_cli_op_id(text)) << text;
  }
}

}  // namespace
}  // namespace kiv::trust
