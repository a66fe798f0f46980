/*
 * Checks the stored form of a monic, how leniently it is read back, and which triggers fire. The
 * matching tests write one set of records for bob and then ask which of them match on delivery, on
 * ingest or for a sender.
 */
#include "core/mail/monic.h"

#include "base/json/json.h"
#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "core/mail/monic_match.h"

namespace kiv::mail {
namespace {

using home::testing::TestHome;
using os::testing::must;
using enum TriggerKind;

TEST(Monic, IsWrittenPrettyWithEveryKey) {
  const TestHome home;
  must(write_record(home / "m/al", monic_about("al", "a friend", 7, MonicOrigin::knock_approve)));
  // The whole text is compared, so the key order, the written-out default of "regex" and the final
  // newline all count.
  EXPECT_EQ(home.dir.read("m/al"), R"({
  "id": "al",
  "triggers": [
    {
      "kind": "sender",
      "pattern": "al",
      "regex": false
    }
  ],
  "text": "a friend",
  "set_ms": 7,
  "origin": "knock-approve"
}
)");
}

TEST(Monic, IsReadInEitherForm) {
  const TestHome home;
  const auto put = [&](std::string_view name, std::string_view members) {
    home.dir.write(Path("tracked/agents/bob/monics") / name,
                   fmt::format(R"({{{},"text":"t","set_ms":1,"origin":"clone"}})", members));
  };
  // A record with only a peer takes it both for its id and for a sender trigger.
  put("1", R"("peer":"zoe")");
  put("2", R"("id":"bare","more":1)");
  // The capital in "Sender" makes the kind unknown, which spoils the whole record, whereas the
  // unknown key in record 2 does no harm.
  put("3", R"("id":"x","triggers":[{"kind":"Sender","pattern":"p"}])");
  put("4", R"("id":"plain","triggers":[{"kind":"user-input","pattern":"p"}])");
  put("folder/5", R"("id":"y")");

  EXPECT_THAT(read_monics_at(home, "bob"_id),
              testing::ElementsAre(Monic{"bare", {}, "t", 1, MonicOrigin::clone},
                                   Monic{"plain", {{user_input, "p"}}, "t", 1, MonicOrigin::clone},
                                   Monic{"zoe", {{sender, "zoe"}}, "t", 1, MonicOrigin::clone}));
  // The folder does not count as an entry, and the unreadable record 3 keeps its place.
  const auto entries = read_entries(monics_dir_at(home.tracked_dir(), "bob"_id));
  ASSERT_EQ(entries.size(), 4);
  EXPECT_EQ(entries[2], (MonicEntry{"3", std::nullopt}));
}

class MonicMatch : public testing::Test {
 protected:
  MonicMatch() {
    const Monic monics[] = {
        {"either", {{sender, "alice"}, {content, "URGENT"}}},
        {"broken", {{content, "(", true}}},
        {"data", {{json, R"(^\{"n":\d+)", true}}},
        {"typed", {{user_input, ""}}},
        {"written", {{agent_output, "done"}}},
        {"mute", {}},
    };
    for (const Monic& monic : monics)
      must(write_record(monics_dir_at(home.tracked_dir(), bob) / monic.id, monic));
  }

  static std::string ids(const std::vector<Monic>& monics) {
    std::string text;
    for (const Monic& monic : monics) text += monic.id + ' ';
    return text;
  }

  const TestHome home;
  const EndpointId bob = "bob"_id;
};

TEST_F(MonicMatch, OnDeliveryGoesBySenderAndBody) {
  // Alice2 matches by substring, whatever the case, but alice@far does not match the sender
  // pattern alice. In the last case the body holds alice, done and a bracket, and none of them
  // counts: they belong to a sender trigger, an output trigger and a broken regex.
  const struct {
    const char *from, *body, *matched;
  } cases[] = {
      {"Alice2", "hi", "either "},        {"alice@far", "hi", ""},
      {"alice@far", "urgent", "either "}, {"alice", R"({"n":1})", "data either "},
      {"carol", "alice is done (", ""},
  };
  for (const auto& [from, body, matched] : cases) {
    const auto array = matched_for_delivery(home, bob, from, body);
    EXPECT_EQ(array.has_value(), *matched != '\0');
    EXPECT_EQ(ids(must(json::read<std::vector<Monic>>(array.value_or("[]")))), matched) << from;
  }
  EXPECT_EQ(matched_for_delivery(home, "carol"_id, "alice", "urgent"), std::nullopt);
}

TEST_F(MonicMatch, OnIngestGoesByKind) {
  EXPECT_EQ(ids(matched_for_ingest(home, bob, user_input, "done")), "typed ");
  EXPECT_EQ(ids(matched_for_ingest(home, bob, agent_output, "Done!")), "written ");
  // The empty pattern of typed matches a text such as done, but not an empty one.
  EXPECT_EQ(ids(matched_for_ingest(home, bob, user_input, "")), "");
}

TEST_F(MonicMatch, KnowsASenderOnlyByASenderTrigger) {
  EXPECT_TRUE(has_monic_at(home, bob, "alice"));
  // The word would fire the content trigger of either, but that does not make it a known sender.
  EXPECT_FALSE(has_monic_at(home, bob, "urgent"));
  EXPECT_FALSE(has_monic_at(home, bob, "alice@far"));
}

}  // namespace
}  // namespace kiv::mail
