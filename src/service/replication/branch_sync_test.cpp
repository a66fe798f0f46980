// Both sides of a pull, through a real broker: the node pulls from itself over the loopback, with
// one context store on each side.
#include "service/replication/branch_sync.h"

#include <random>

#include "base/os/file.h"
#include "base/text/encoding.h"
#include "core/context/bundle.h"
#include "core/context/testing/test_store.h"
#include "core/peer/sync.h"
#include "core/peer/testing/rows.h"
#include "core/trust/testing/subnets.h"
#include "service/dispatch/testing/running.h"
#include "service/live/rest.h"
#include "service/nethost/testing/test_node.h"
#include "service/replication/feed_workers.h"

namespace kiv::replication {
namespace {

using context::testing::TestStore;
using dispatch::InboundStream;
using dispatch::StreamFamily;
using os::testing::must;
using peer::SyncRecord;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A context file as its writer leaves it, at that version.
std::string versioned(std::string_view text, int version) {
  // The vector has a single entry, so version 2 puts ab12:2 in the header where version 1 has
  // ab12:1, and the text starts on the line below it.
  return fmt::format("<!-- kiv:source=llm kiv:routed_at_ms=1 kiv:vector=ab12:{} -->\n{}", version,
                     text);
}

// Keeps the order of the reports, so an ElementsAre on the result checks that order as well as the
// names.
std::vector<std::string> branches_of(const std::vector<context::ApplyReport>& merged) {
  std::vector<std::string> names;
  for (const auto& report : merged) names.push_back(report.branch);
  return names;
}

// The node is its own peer, so the policy judges it by its own id: it is a member of home, with
// which bob and carl share, while ann shares with work alone and her branch is denied.
struct BranchSyncTest : ::testing::Test {
  BranchSyncTest() {
    const std::string self(node->node_id().str());
    policy.subnets.push_back({must(SubnetName::parse("home")), false});
    policy.roster.members.push_back({.pubkey_hex = self, .subnet = "home"});
    policy.visibility.set_sync_subnets("bob", {"home"});
    policy.visibility.set_sync_subnets("ann", {"work"});
    policy.visibility.set_sync_subnets("carl", {"home"});
  }

  // Answers the sync family alone. The emplace destroys a server that is still held before it
  // builds the next one.
  void serve_with(dispatch::Server server) {
    dispatch::FamilyTable families;
    families.on(StreamFamily::sync, std::move(server));
    running.emplace(node.socket_name(), std::move(families));
  }
  void serve_theirs() {
    // Serves out of `theirs` while pull() merges into `ours`, so what a test reads from `ours` has
    // come over the stream.
    serve_with([this](InboundStream& stream) -> Result<std::string> {
      return outcome_text(KIV_TRY(serve_sync(stream, theirs, policy, theirs.home / "net")));
    });
  }

  // The broker opens one stream for an op id, however often it is asked.
  Result<SyncPullReport> pull(const std::vector<std::string>& refs) {
    // Ids count up from 1 and the sync id follows from them: the first pull is pull-1, on which
    // the hand-written replies below rely.
    const std::uint64_t op_id = ++last_op_id;
    const auto conn = must(client.net_dial_loopback()).conn_id;
    return request_sync(client, conn, refs, {op_id, ipc::Minter::pump}, ours, scratch());
  }
  Path scratch() const { return ours.home / "pump"; }

  nethost::testing::TestNode node;
  ipc::BrokerClient client = node.connect();
  TestStore ours;
  TestStore theirs;
  SyncPolicy policy;
  std::uint64_t last_op_id = 0;
  // Declared last and so destroyed first, while the stores and the policy that its handler reaches
  // through `this` still exist.
  std::optional<dispatch::testing::Running> running;
};

// Enough bytes that git cannot squeeze them into one chunk.
std::string noise(std::size_t size) {
  // The fixed seed gives the same bytes on each run. A draw adds 16 hex digits that carry 8 random
  // bytes, so compression can at best about halve the text: four chunks' worth still needs about
  // two.
  std::mt19937_64 random(7);
  std::string bytes;
  while (bytes.size() < size) bytes += fmt::format("{:016x}", random());
  return bytes;
}

TEST_F(BranchSyncTest, PullsWhatThePeerSharesAndOnlyWhatIsNew) {
  theirs.put("a-bob", "live-context.md", versioned("bob's", 1));
  const std::string big = noise(4 * peer::max_chunk_bytes);
  theirs.put("a-bob", "notes.md", big);
  theirs.put("p-kiv", "bob/project-context.md", "shared");
  theirs.put("a-ann", "live-context.md", "ann's");
  serve_theirs();

  // Besides two branches that are shared, this asks for one of another subnet (a-ann), one of an
  // unknown kind (x-1) and a name without a dash (a). The last three come back as denied and do
  // not fail the pull.
  const std::vector<std::string> asked = {"a-bob", "a-ann", "p-kiv", "x-1", "a"};
  const auto first = must(pull(asked));
  EXPECT_THAT(branches_of(first.merged), ElementsAre("a-bob", "p-kiv"));
  EXPECT_THAT(first.denied, ElementsAre("a-ann", "x-1", "a"));
  EXPECT_EQ(ours.read("a-bob", "live-context.md"), versioned("bob's", 1));
  EXPECT_EQ(ours.read("a-bob", "notes.md"), big);
  EXPECT_EQ(ours.read("p-kiv", "bob/project-context.md"), "shared");
  EXPECT_FALSE(must(ours.branch_store().has_branch("a-ann")));
  // Two branches were merged, yet one invalidation is expected. Draining it here lets the
  // pending_at check below speak for the second pull alone.
  EXPECT_EQ(context::drain_at(context::invalidations_dir(ours.home)).size(), 1);

  // Nothing has changed on the other side, so the same request merges nothing and leaves no
  // invalidation, though the denials are told again.
  const auto again = must(pull(asked));
  EXPECT_THAT(again.merged, IsEmpty());
  EXPECT_THAT(again.denied, ElementsAre("a-ann", "x-1", "a"));
  EXPECT_FALSE(context::pending_at(context::invalidations_dir(ours.home)));

  // One changed file is enough to bring its branch back into the merged list, and its higher
  // version replaces the text pulled before.
  theirs.put("a-bob", "live-context.md", versioned("bob's, later", 2));
  EXPECT_THAT(branches_of(must(pull({"a-bob"})).merged), ElementsAre("a-bob"));
  EXPECT_EQ(ours.read("a-bob", "live-context.md"), versioned("bob's, later", 2));
  EXPECT_THAT(must(os::list_directory(scratch())), IsEmpty());
}

TEST_F(BranchSyncTest, ASyncIdThatAnotherPullSharesNamesNoServedBundle) {
  theirs.put("a-bob", "live-context.md", "bob's");
  // What a pull of the same id from another node would be writing.
  const Path others = theirs.home.dir.write("net/serve-pull-7.bundle", "another peer's bundle");
  serve_theirs();
  // The next pull takes id 7 and so asks as pull-7, the id in the name of the file written above.
  last_op_id = 6;
  EXPECT_THAT(branches_of(must(pull({"a-bob"})).merged), ElementsAre("a-bob"));
  EXPECT_EQ(must(os::read_file(others)), "another peer's bundle");
  // The other pull's file alone is left: the server wrote its own bundle under a different name
  // and removed it afterwards.
  EXPECT_THAT(must(os::list_directory(theirs.home / "net")), ::testing::SizeIs(1));
}

// A server that sends a bundle of everything it has, in its own way.
struct Forged {
  std::vector<std::string> refs;  // Named in its Done.
  std::uint64_t missing = 0;      // Bytes that it claims and never sends.
};

TEST_F(BranchSyncTest, MergesOnlyWhatItAskedForAndOnlyAWholeBundle) {
  theirs.put("a-bob", "live-context.md", "bob's");
  theirs.put("a-victim", "live-context.md", "planted");
  // The first case sends a whole bundle but also names a branch that nobody asked for. The second
  // names only a-bob and claims 5 bytes more than it sends.
  const Forged forged_cases[] = {{{"a-victim", "a-bob"}}, {{"a-bob"}, 5}};
  for (const Forged& forged : forged_cases) {
    // The handler holds this test's locals by reference, so the server of one case ends before the
    // next case begins.
    running.reset();
    serve_with([&](InboundStream& stream) -> Result<std::string> {
      auto records = stream.records<SyncRecord>();
      const auto request = std::get<SyncRecord::Request>(KIV_TRY(records.next()).value());
      const Path bundle = theirs.home / "forged.bundle";
      // Both cases bundle both branches, so a-victim really reaches the puller's side and only the
      // puller's own choice can keep it out.
      must(context::create_bundle(theirs.branch_store(), bundle, {{{"a-victim"}, {"a-bob"}}}));
      const std::string bytes = must(os::read_file(bundle));
      // In two pieces, the second first.
      const std::size_t half = bytes.size() / 2;
      // For a bundle of 101 bytes, half is 50: bytes 50 to 100 go first, then 0 to 49. The puller
      // has to place each piece by its offset, since appending them as they come would garble the
      // bundle.
      for (const std::size_t offset : {half, std::size_t{0}}) {
        const std::string piece = bytes.substr(offset, offset == 0 ? half : std::string::npos);
        KIV_TRY(stream.send(peer::encode_line<SyncRecord>(
            SyncRecord::Chunk{request.sync_id, offset, text::base64_encode(piece)})));
      }
      // The total is what the puller can measure the chunks against; with `missing` at 5 it can
      // never be reached.
      KIV_TRY(stream.finish(peer::encode_line<SyncRecord>(
          SyncRecord::Done{request.sync_id, bytes.size() + forged.missing, forged.refs})));
      return "forged";
    });
    // Left as a Result, since the second case is meant to fail.
    const auto pulled = pull({"a-bob"});
    if (forged.missing == 0) {
      EXPECT_THAT(branches_of(must(pulled).merged), ElementsAre("a-bob"));
    } else {
      ASSERT_FALSE(pulled);
      EXPECT_THAT(pulled.error().text, HasSubstr("bundle incomplete"));
    }
    // Holds in both cases: a branch named in Done is still not merged unless the request named it.
    EXPECT_FALSE(must(ours.branch_store().has_branch("a-victim")));
    EXPECT_THAT(must(os::list_directory(scratch())), IsEmpty());
  }
  // Ends the last server while the locals that its handler refers to are alive; the fixture's
  // member would otherwise outlive them.
  running.reset();
}

TEST_F(BranchSyncTest, ARefusalOrAnEarlyEndFailsThePull) {
  // Each case makes one pull, so the ids run from pull-1 to pull-4. The second reply names pull-9
  // and is not taken as the end of pull-2. The last chunk starts one byte below the limit, but its
  // two bytes would end at 1073741825, so the check must cover a chunk's end and not just its
  // offset.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"err","sync_id":"pull-1","message":"bundle failed: x"})",
       "sync refused: bundle failed: x"},
      {R"({"kind":"done","sync_id":"pull-9","total":0,"refs":[]})", "stream ended before Done"},
      {R"({"kind":"chunk","sync_id":"pull-3","offset":1099511627776,"data_b64":"eA=="})",
       "bundle chunk at 1099511627776 goes past the 1073741824 bytes of a bundle"},
      {R"({"kind":"chunk","sync_id":"pull-4","offset":1073741823,"data_b64":"eHg="})",
       "bundle chunk at 1073741823 goes past the 1073741824 bytes of a bundle"},
  };
  for (const auto& [reply, error] : cases) {
    running.reset();
    serve_with([&](InboundStream& stream) -> Result<std::string> {
      // Finishes at once without reading the request, so the error comes from the reply alone.
      KIV_TRY(stream.finish(reply + "\n"));
      return "answered";
    });
    EXPECT_EQ(pull({"a-bob"}).error().text, error);
  }
  running.reset();
}

TEST_F(BranchSyncTest, TheWorkerAlsoAsksForWhatTheRegistryKnowsAndWakesOnRequest) {
  // Only the other side has this branch; the worker learns of carl from the registry below.
  theirs.put("a-carl", "live-context.md", "carl's");
  serve_theirs();
  const auto subnet = trust::testing::hold_subnet(ours.home, "home").name;
  // The fixture's policy speaks for the serving side. The pulling side reads its own from the
  // stores in `ours`, so membership and visibility are set there too.
  must(trust::RosterStore::update(ours.home, [&](trust::RosterStore& roster) {
    roster.members.push_back({.pubkey_hex = std::string(node->node_id().str()), .subnet = "home"});
  }));
  must(trust::VisibilityStore::update(ours.home, [](trust::VisibilityStore& visibility) {
    visibility.set_sync_subnets("carl", {"home"});
  }));
  const auto registry = [](const SubnetName&) {
    peer::SubnetRegistry known;
    known.by_id[must(PerchName::parse("carl"))].push_back(peer::testing::row('c'));
    return std::optional(known);
  };
  int pulls = 0;
  SyncWorker worker(ours.home, std::chrono::minutes(1), registry,
                    [&](const NodeId&, Conflicts) { ++pulls; });
  trust::EpochSource epoch = trust::EpochSource::load(ours.home);
  const ipc::NetDialed self = must(client.net_dial_loopback());
  must(worker.peer_step({client, epoch, self.conn_id}, subnet, node->node_id(),
                        RoundCtx::load(ours.home)));
  // The hook runs once for the finished pull, even though this merge is expected to be free of
  // conflicts.
  EXPECT_EQ(pulls, 1);
  EXPECT_EQ(ours.read("a-carl", "live-context.md"), "carl's");

  EXPECT_FALSE(worker.poll_wake());
  // The file's presence is the request, and its content is empty. The first poll consumes it, so
  // one request gives one wake.
  must(os::write_file(live::sync_pull_now_file(ours.home), ""));
  EXPECT_TRUE(worker.poll_wake());
  EXPECT_FALSE(worker.poll_wake());
}

// The node holds home and work, while the peer is a member of work and of gone. Hence a-ann is
// shared, a-bob is not, and a-eve is not either, because this node does not hold gone. One common
// subnet is enough for p-kiv.
TEST(SyncPolicy, SharesEndpointsBySubnetAndProjectsWithAnyMember) {
  SyncPolicy policy;
  for (const char* name : {"home", "work"})
    policy.subnets.push_back({must(SubnetName::parse(name))});
  const std::string peer(64, 'b');
  policy.roster.members.push_back({.pubkey_hex = peer, .subnet = "work"});
  policy.roster.members.push_back({.pubkey_hex = peer, .subnet = "gone"});
  policy.visibility.set_sync_subnets("bob", {"home"});
  policy.visibility.set_sync_subnets("ann", {"work"});
  policy.visibility.set_sync_subnets("eve", {"gone"});
  const std::pair<std::string, bool> cases[] = {
      {"a-ann", true}, {"a-bob", false}, {"a-eve", false}, {"p-kiv", true},
      {"a-", false},   {"a", false},     {"x-1", false},   {"a-../ann", false},
  };
  for (const auto& [branch, allowed] : cases) {
    EXPECT_EQ(policy.allows(branch, peer), allowed) << branch;
    // A key that is in no roster entry gets nothing, not even a project.
    EXPECT_FALSE(policy.allows(branch, std::string(64, 'c'))) << branch;
  }
}

TEST(SyncOutcome, ReadsAsTheLogShowsIt) {
  using K = SyncServeKinds;
  const std::pair<SyncServeOutcome, std::string> cases[] = {
      {K::UpToDate{}, "UpToDate { denied: [] }"},
      {K::Sent{12, {"a-bob"}, {"x"}}, R"(Sent { bytes: 12, refs: ["a-bob"], denied: ["x"] })"},
      {K::Failed{"no \"git\""}, R"(Failed("no \"git\""))"},
      {K::Detached{}, "Detached"},
  };
  for (const auto& [outcome, text] : cases) EXPECT_EQ(outcome_text(outcome), text);
  // Slashes and dots each become an underscore and the dash stays: "/../" turns into four
  // underscores, so the stem cannot lead out of its directory.
  EXPECT_EQ(bundle_stem("pull-1/../x.y"), "pull-1____x_y");
}

}  // namespace
}  // namespace kiv::replication
