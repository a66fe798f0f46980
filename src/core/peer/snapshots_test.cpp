#include "core/peer/snapshots.h"

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/results.h"
#include "base/text/split.h"
#include "core/home/roster_wait.h"
#include "core/home/testing/test_home.h"
#include "core/peer/advertise_now.h"
#include "core/peer/testing/rows.h"

namespace kiv::peer {
namespace {

using namespace ::testing;
using home::testing::TestHome;
using os::testing::must;
using testing::node_id;
using testing::row;

std::string with_key(std::string_view text) { return text::replace_all(text, "KEY", node_id('a')); }

TEST(Snapshots, KeepRowsAndLabelsButNoOfflineStamps) {
  const TestHome home;
  SubnetRegistry registry{.by_id = {{"bob"_id, {row('a', Status::offline, UINT64_MAX)}}},
                          .node_labels = {{node_id('a'), {"desk", 2}}}};
  registry.evict_aged_offline(1, 1, node_id('b'));
  must(save_registry_snapshot(home, "a.b"_subnet, registry));

  EXPECT_EQ(home.dir.read("identity/registry/a.b.json"), with_key(R"({
  "by_id": {
    "bob": [
      {
        "node": "KEY",
        "status": "Offline",
        "epoch": 18446744073709551615,
        "bound": true
      }
    ]
  },
  "node_labels": {
    "KEY": {
      "label": "desk",
      "epoch": 2
    }
  }
})"));
  const SubnetRegistry loaded = load_registry_snapshots(home).at("a.b"_subnet);
  EXPECT_EQ(loaded.by_id, registry.by_id);
  EXPECT_EQ(loaded.node_labels, registry.node_labels);
  EXPECT_THAT(loaded.offline_since, IsEmpty());
}

TEST(Snapshots, LoadingSkipsWhatIsNoSnapshotAndTracesWhatItTried) {
  const TestHome home;
  const home::RosterTraceScope tracing(true);
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(load_registry_snapshots(home), IsEmpty());

  for (const char* name : {"good.json", "good.json.tmp.1-1", "heard.meta", ".json", "\xff.json",
                           "folder.json/inner.json"}) {
    home.dir.write(Path("identity/registry") / name, R"({"newer":[1]})");
  }
  home.dir.write("identity/registry/broken.json", with_key(R"({"node_labels":{"KEY":{}}})"));
  EXPECT_THAT(load_registry_snapshots(home), ElementsAre(Key("good"_subnet)));

  const std::string trace = ::testing::internal::GetCapturedStderr();
  for (const char* event : {"outcome=read_dir_error snapshots=0 error=", "subnet=folder",
                            "outcome=read_error error=", "outcome=read bytes=13",
                            "outcome=parse_error error=missing field `label`", "outcome=parsed",
                            "outcome=returned snapshots=1 producer=scan_complete"}) {
    EXPECT_THAT(trace, HasSubstr(event));
  }
}

TEST(Snapshots, HeardTimesAreEmptyUnlessTheyRead) {
  const TestHome home;
  home.dir.write("identity/registry/heard.meta", "{");
  EXPECT_THAT(load_heard(home), IsEmpty());
  must(save_heard(home, {{node_id('a'), 7}}));
  EXPECT_EQ(home.dir.read("identity/registry/heard.meta"), with_key("{\n  \"KEY\": 7\n}"));
  EXPECT_THAT(load_heard(home), ElementsAre(Pair(node_id('a'), 7)));
}

TEST(Snapshots, RepairEvictionsPileUpUntilTaken) {
  const TestHome home;
  EXPECT_THAT(take_repair_evictions(home), IsEmpty());
  EXPECT_THAT(home.dir.names(), IsEmpty());

  home.dir.write("identity/registry/repair-evict.meta", "damaged");
  must(add_repair_evictions(home, {node_id('b')}));
  must(add_repair_evictions(home, {node_id('a'), node_id('b')}));
  EXPECT_THAT(take_repair_evictions(home), ElementsAre(node_id('a'), node_id('b')));
  EXPECT_FALSE(os::exists(home / "identity/registry/repair-evict.meta"));
}

TEST(AdvertiseNow, LeavesAnEmptyFileOrSaysWhyNot) {
  const TestHome home;
  must(request_advertise_now(home));
  must(request_advertise_now(home));
  EXPECT_EQ(home.dir.read("identity/advertise-now"), "");

  const TestHome blocked;
  blocked.dir.write("identity", "a file");
  EXPECT_FALSE(request_advertise_now(blocked));
}

}  // namespace
}  // namespace kiv::peer
