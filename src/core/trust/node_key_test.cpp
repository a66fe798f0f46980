#include "core/trust/node_key.h"

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/text/encoding.h"
#include "base/text/split.h"
#include "core/home/testing/test_home.h"
#include "core/trust/gate.h"

namespace kiv::trust {
namespace {

using home::testing::TestHome;
using os::testing::must;
using ::testing::StartsWith;

TEST(NodeKey, IsCreatedOnceAndForItsOwnerAlone) {
  const TestHome home;
  EXPECT_FALSE(load_existing_node_key(home));
  EXPECT_FALSE(os::exists(home.identity_dir()));

  const protocol::Identity created = must(load_or_create_node_key(home));
  EXPECT_EQ(home.dir.read("identity/node.key"), text::hex_encode(created.seed()));
  EXPECT_EQ(must(os::file_info(home.node_key_file())).mode, 0600U);
  EXPECT_EQ(must(load_or_create_node_key(home)).node_id(), created.node_id());
}

TEST(NodeKey, IsReadInEitherCaseAndWithWhiteSpaceAround) {
  const TestHome home;
  // The first test vector of RFC 8032.
  home.dir.write(home.node_key_file(),
                 " 9D61B19DEFFD5A60BA844AF492EC2CC44449c5697b326919703bac031cae7f60\n");
  EXPECT_EQ(load_existing_node_key(home)->node_id().str(),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

  // Another process puts a key in its place: the next load is of that one, and back again.
  const protocol::Identity other = protocol::Identity::generate();
  for (int round = 0; round < 2; ++round) {
    home.dir.write(home.node_key_file(), text::hex_encode(other.seed()));
    EXPECT_EQ(load_existing_node_key(home)->node_id(), other.node_id());
    EXPECT_EQ(local_node_hex(home), other.node_id());
    home.dir.write(home.node_key_file(),
                   "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    EXPECT_EQ(local_node_hex(home)->str(),
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  }
}

TEST(NodeKey, ACorruptOrUnreadableFileIsNeverReplaced) {
  const TestHome home;
  for (const std::string& content :
       {std::string(), std::string(63, 'a'), std::string(66, 'a'), std::string(64, 'g')}) {
    home.dir.write(home.node_key_file(), content);
    EXPECT_THAT(load_or_create_node_key(home).error().text,
                StartsWith(home.node_key_file().native() + " exists but is corrupt; "));
    EXPECT_FALSE(load_existing_node_key(home));
    EXPECT_EQ(home.dir.read(home.node_key_file()), content);
  }

  must(os::remove_file(home.node_key_file()));
  must(os::create_directory(home.node_key_file()));
  EXPECT_THAT(load_or_create_node_key(home).error().text, StartsWith("node.key io: "));
}

TEST(NodeKey, ProcessesThatCreateItAtOnceAgreeOnOne) {
  const os::testing::TempDir dir;
  constexpr int homes = 10;
  const auto home_of = [&](int round) { return Home(dir / std::to_string(round)); };
  os::testing::run_in_processes(8, [&](int) {
    for (int round = 0; round < homes; ++round) {
      const NodeId id = must(load_or_create_node_key(home_of(round))).node_id();
      must(os::append_file(home_of(round) / "seen", id.str() + '\n'));
    }
  });

  for (int round = 0; round < homes; ++round) {
    const Home home = home_of(round);
    const std::string seen = dir.read(home / "seen");
    EXPECT_THAT(text::lines(seen), ::testing::Each(load_existing_node_key(home)->node_id().str()));
    EXPECT_THAT(dir.names(home.identity_dir()), ::testing::ElementsAre("node.key", "trust"));
    EXPECT_THAT(dir.names(home.trust_dir()), ::testing::ElementsAre("access.json"));
  }
}

}  // namespace
}  // namespace kiv::trust
