#include "service/nethost/membership_proof.h"

#include "base/json/json.h"
#include "base/os/testing/wait_until.h"
#include "core/trust/peer_addrs.h"
#include "link/pairing/framing.h"
#include "link/pairing/roster_message.h"
#include "link/transport/testing/connected_pair.h"
#include "service/nethost/testing/test_node.h"

namespace kiv::nethost {
namespace {

using namespace std::chrono_literals;
using os::testing::must;
using os::testing::patience;
using os::testing::wait_until;
using pairing::ProofRole;
using pairing::SeedProofFrame;
using ::testing::ElementsAre;
using testing::form_subnet;
using testing::TestNode;
using trust::RosterStanding;
using trust::RosterStore;
using trust::SubnetStore;

void rotate(const TestNode& node, std::string_view subnet) {
  must(SubnetStore::update(node->home(), [&](SubnetStore& store) {
    return store.rotate_seed(subnet, trust::mint_seed());
  }));
}

void revoke(const TestNode& node, std::string_view subnet, std::string_view whom) {
  must(RosterStore::update(node->home(),
                           [&](auto& roster) { roster.tombstone(subnet, whom, "1"); }));
}

trust::SubnetRecord held(const TestNode& node, std::string_view subnet) {
  return *SubnetStore::load(node->home()).find(subnet);
}

TEST(Grading, DependsOnTheGenerationAndOnTheRoster) {
  const trust::SubnetSeed old_seed{1};
  const trust::SubnetSeed seed{2};
  const protocol::PublicKey key = protocol::Identity::generate().public_key();
  const pairing::SeedProofTranscript parties{.dialer_key = key, .acceptor_key = key};
  const LocalGens ours({"home", seed, 5, trust::PreviousSeed{old_seed, 4}}, parties);
  const auto shown = [&](const SubnetCred& cred, ProofRole role = ProofRole::dialer) {
    return LocalGens(cred, parties).outbound(role);
  };
  const auto current = shown({"home", seed, 5});
  const auto behind = shown({"home", old_seed, 4});

  const struct {
    LocalGens::Proofs proofs;
    RosterStanding standing;
    std::string_view outcome;
  } cases[] = {
      {current, RosterStanding::member, "proven"},
      {current, RosterStanding::unlisted, "proven"},
      {current, RosterStanding::tombstoned, ""},
      {behind, RosterStanding::member, "prev_only"},
      {behind, RosterStanding::unlisted, ""},
      {behind, RosterStanding::tombstoned, ""},
      {shown({"home", {3}, 6, trust::PreviousSeed{seed, 5}}), RosterStanding::member, "proven"},
      {shown({"home", {3}, 5}), RosterStanding::member, ""},
      {shown({"home", seed, 6}), RosterStanding::member, ""},
      {shown({"home", seed, 5}, ProofRole::acceptor), RosterStanding::member, ""},
  };
  for (const auto& row : cases) {
    Graded graded;
    ours.grade(row.proofs, ProofRole::dialer, row.standing, graded);
    EXPECT_EQ(graded.proven.contains("home"), row.outcome == "proven") << &row - cases;
    EXPECT_EQ(graded.prev_only.contains("home"), row.outcome == "prev_only") << &row - cases;
  }
}

// Two members of "home".
struct Members {
  explicit Members(const HostLimits& limits = {}) : ann(limits), bob(limits) {
    form_subnet("home", {ann->home(), bob->home()});
    ann.bind();
    bob.bind();
  }

  transport::testing::PrivateNetwork network;
  TestNode ann;
  TestNode bob;
};

TEST(Membership, MembersExchangeTheRostersOfWhatTheyShare) {
  Members net;
  const auto& [_, ann, bob] = net;
  form_subnet("private", {ann->home()});
  revoke(ann, "home", "known-to-ann");
  revoke(bob, "home", "known-to-bob");

  must(ann->dial(bob.addr()));
  ASSERT_TRUE(wait_until([&] { return bob->connections().conn_count() == 1; }));
  for (const auto& [node, peer] : {std::tie(ann, bob), std::tie(bob, ann)}) {
    const auto roster = RosterStore::load(node->home());
    const trust::RosterEntry& row = *roster.find("home", peer->node_id());
    EXPECT_EQ(row.address, peer->addr_json());
    EXPECT_FALSE(row.label.empty() || row.machine_id.empty() || row.last_seen.empty());
    EXPECT_EQ(roster.tombstones.size(), 2);
    EXPECT_EQ(trust::PeerAddrStore::load(node->home()).addrs.at(row.pubkey_hex), row.address);
  }
  EXPECT_TRUE(RosterStore::load(bob->home()).roster_for("private").members.empty());
}

TEST(Membership, AMemberThatSleptThroughARotationCatchesUp) {
  for (const bool sleeper_dials : {true, false}) {
    Members net;
    const auto& [_, awake, sleeper] = net;
    rotate(awake, "home");
    must(sleeper_dials ? sleeper->dial(awake.addr()) : awake->dial(sleeper.addr()));
    EXPECT_EQ(held(sleeper, "home"), held(awake, "home"));
    EXPECT_EQ(held(awake, "home").epoch, 2);

    rotate(awake, "home");
    rotate(awake, "home");
    EXPECT_FALSE(sleeper->dial(awake.addr()));
  }
}

TEST(Membership, ARevokedMemberIsCutOffAndGetsNoNewSeed) {
  Members net({.review_period = 10ms});
  const auto& [_, ann, bob] = net;
  const auto nobody_connected = [&] {
    return ann->connections().conn_count() + bob->connections().conn_count() == 0;
  };
  must(bob->dial(ann.addr()));
  revoke(ann, "home", bob->node_id());
  EXPECT_TRUE(wait_until(nobody_connected));

  rotate(ann, "home");
  EXPECT_FALSE(ann->dial(bob.addr()));
  // Ann's own proof is good, so all that Bob notices is the end of the connection.
  std::ignore = bob->dial(ann.addr());
  EXPECT_TRUE(wait_until(nobody_connected));
  EXPECT_EQ(held(bob, "home").epoch, 1);
}

// Plays either side by hand, and pushes its lies whatever becomes of its proofs.
class Hostile {
 public:
  explicit Hostile(std::vector<SubnetCred> creds) : creds_(std::move(creds)) {}

  transport::NetEndpoint endpoint = transport::testing::bind_loopback();

  void attack(const transport::Connection& connection, ProofRole role) {
    const bool dials = role == ProofRole::dialer;
    stream_ = must(dials ? connection.open_bi(patience) : connection.accept_bi(patience));
    SeedProofFrame::Offer offer{.nonce = {1}};
    for (const SubnetCred& cred : creds_) offer.subnets.push_back(cred.name);
    write(SeedProofFrame{offer}.encode());
    const auto theirs = SeedProofFrame::decode(must(pairing::read_frame(stream_->recv, patience)));
    const auto nonce = std::get<SeedProofFrame::Offer>(theirs.value().body).nonce;

    const auto& [own, other] = std::tie(endpoint.node_id(), connection.remote_key());
    const auto parties = dials
                             ? pairing::SeedProofTranscript{"", 0, own, other, offer.nonce, nonce}
                             : pairing::SeedProofTranscript{"", 0, other, own, nonce, offer.nonce};
    RosterStore rows;
    std::vector<pairing::SeedPush> seeds;
    for (const SubnetCred& cred : creds_) {
      write(SeedProofFrame{LocalGens(cred, parties).outbound(role)}.encode());
      const std::string key = "planted in " + cred.name;
      rows.merge_entry(
          {.pubkey_hex = key, .subnet = cred.name, .address = json::Object{{"id", key}}});
      rows.tombstone(cred.name, "victim", "1");
      seeds.push_back({cred.name, std::string(20, 'm'), 99});
      seeds.push_back({"admin:" + cred.name, std::string(20, 'a'), 99});
    }
    write(pairing::enc_roster(rows));
    write(pairing::enc_seedxfer(seeds));
  }

  // How many frames the node has sent after its offer, once it has ended the stream.
  int frames_heard() const {
    int frames = 0;
    while (pairing::read_frame(stream_->recv, patience)) ++frames;
    return frames;
  }

 private:
  void write(std::string_view body) const {
    std::ignore = pairing::write_frame(stream_->send, body, patience);
  }

  std::vector<SubnetCred> creds_;
  std::optional<transport::Stream> stream_;
};

// Gives the number of frames that the node sent after its offer.
int be_attacked(const TestNode& node, std::vector<SubnetCred> creds, ProofRole hostile_role) {
  Hostile hostile(std::move(creds));
  const bool dials = hostile_role == ProofRole::dialer;
  if (!dials) node->submit_dial(hostile.endpoint.addr());
  hostile.attack(must(dials ? hostile.endpoint.connect(node.addr(), patience)
                            : hostile.endpoint.accept(patience)),
                 hostile_role);
  return hostile.frames_heard();
}

TEST(Membership, AStrangerThatKnowsTheNamePlantsNothing) {
  for (const ProofRole role : {ProofRole::dialer, ProofRole::acceptor}) {
    Members net;
    const auto& node = net.ann;
    const auto record = held(node, "home");
    const std::string roster = json::write(RosterStore::load(node->home()));

    EXPECT_EQ(be_attacked(node, {{"home", {9}, 1}}, role), 1);
    EXPECT_EQ(held(node, "home"), record);
    EXPECT_EQ(json::write(RosterStore::load(node->home())), roster);
    EXPECT_EQ(node->connections().conn_count(), 0);
  }
}

TEST(Membership, AMemberOfOneSubnetCannotTouchAnother) {
  for (const ProofRole role : {ProofRole::dialer, ProofRole::acceptor}) {
    Members net;
    const auto& node = net.ann;
    const auto work = form_subnet("work", {node->home()});
    const SubnetCred genuine = production_membership(node->home()).front();

    be_attacked(node, {genuine, {"work", {9}, 1}}, role);
    EXPECT_EQ(held(node, "home").epoch, 99);
    EXPECT_EQ(held(node, "work"), work);
    const auto roster = RosterStore::load(node->home());
    EXPECT_THAT(roster.tombstones, ElementsAre(trust::Tombstone{"victim", "home", "1"}));
    EXPECT_EQ(roster.find("work", "planted in work"), nullptr);
    EXPECT_THAT(trust::PeerAddrStore::load(node->home()).addrs,
                ElementsAre(::testing::Key("planted in home")));
  }
}

TEST(Membership, ASilentStrangerIsDropped) {
  Members net({.op_bound = 200ms});
  const auto stranger = transport::testing::bind_loopback();
  EXPECT_TRUE(must(stranger.connect(net.ann.addr(), patience)).closed(patience));
}

}  // namespace
}  // namespace kiv::nethost
