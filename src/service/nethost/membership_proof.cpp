#include "service/nethost/membership_proof.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/crypto/random.h"
#include "link/pairing/framing.h"
#include "link/pairing/roster_message.h"
#include "service/nethost/roster_exchange.h"

namespace kiv::nethost {
namespace {

using pairing::ProofNonce;
using pairing::ProofRole;
using pairing::SeedProofFrame;
using Offer = SeedProofFrame::Offer;
using Proofs = SeedProofFrame::Proofs;

// One side of one exchange. Dropping it finishes the stream.
class Exchange {
 public:
  Exchange(const Prover& self, const transport::Connection& connection, ProofRole role,
           os::Deadline deadline)
      : self_(self), connection_(connection), role_(role), deadline_(deadline) {}

  Result<Graded> run() {
    stream_ = KIV_TRY(dials() ? connection_.open_bi(deadline_) : connection_.accept_bi(deadline_));
    creds_ = production_membership(self_.home);
    const Graded graded = KIV_TRY(dials() ? prove_as_dialer() : prove_as_acceptor());
    if (graded.empty()) return fail("the peer proved nothing");
    stage_ = DialStage::roster_exchange;
    bring_up_to_date(graded);
    if (deadline_.passed()) return fail(ErrorKind::timed_out, "the peer was too slow");
    return graded;
  }

  DialStage stage() const { return stage_; }

 private:
  bool dials() const { return role_ == ProofRole::dialer; }

  Result<Graded> prove_as_dialer() {
    Offer offer{.nonce = nonce_};
    for (const SubnetCred& cred : creds_) offer.subnets.push_back(cred.name);
    KIV_TRY(send(std::move(offer)));
    const Offer reply = KIV_TRY(expect<Offer>());
    const auto gens = KIV_TRY(build_gens(reply.subnets, reply.nonce));
    KIV_TRY(send_proofs(gens));
    return grade_all(gens);
  }

  Result<Graded> prove_as_acceptor() {
    const Offer offer = KIV_TRY(expect<Offer>());
    std::set<std::string> agreed(offer.subnets.begin(), offer.subnets.end());
    std::erase_if(agreed, [&](const std::string& name) { return !find_cred(name); });
    const Offer reply{nonce_, {agreed.begin(), agreed.end()}};
    KIV_TRY(send(reply));
    const auto gens = KIV_TRY(build_gens(reply.subnets, offer.nonce));
    const Graded graded = KIV_TRY(grade_all(gens));
    KIV_TRY(send_proofs(gens));
    return graded;
  }

  const SubnetCred* find_cred(const std::string& name) const {
    const auto found = std::ranges::find(creds_, name, &SubnetCred::name);
    return found == creds_.end() ? nullptr : &*found;
  }

  Result<std::vector<LocalGens>> build_gens(const std::vector<std::string>& subnets,
                                            const ProofNonce& peer_nonce) const {
    pairing::SeedProofTranscript parties{.dialer_key = self_.key,
                                         .acceptor_key = connection_.remote_key(),
                                         .dialer_nonce = nonce_,
                                         .acceptor_nonce = peer_nonce};
    if (!dials()) {
      std::swap(parties.dialer_key, parties.acceptor_key);
      std::swap(parties.dialer_nonce, parties.acceptor_nonce);
    }
    std::vector<LocalGens> gens;
    for (const std::string& subnet : subnets) {
      const SubnetCred* cred = find_cred(subnet);
      if (!cred) return fail("the peer named a subnet that was not offered");
      gens.emplace_back(*cred, parties);
    }
    return gens;
  }

  Result<> send_proofs(const std::vector<LocalGens>& gens) {
    for (const LocalGens& subnet : gens) KIV_TRY(send(subnet.outbound(role_)));
    return {};
  }

  Result<Graded> grade_all(const std::vector<LocalGens>& gens) {
    const ProofRole peer_role = dials() ? ProofRole::acceptor : ProofRole::dialer;
    Graded graded;
    for (const LocalGens& ours : gens) {
      const Proofs theirs = KIV_TRY(expect<Proofs>());
      const auto standing =
          trust::roster_standing(self_.home, ours.subnet(), connection_.remote_id());
      ours.grade(theirs, peer_role, standing, graded);
    }
    return graded;
  }

  void bring_up_to_date(const Graded& graded) {
    const RosterExchange stores(self_.home, self_.key.node_id(), graded.proven);
    trade([&] { return pairing::enc_roster(stores.roster_snapshot(self_.address)); },
          [&](ByteView body) {
            if (auto rows = pairing::dec_roster(body)) stores.roster_merge(*std::move(rows));
          });
    trade([&] { return pairing::enc_seedxfer(seed_pushes(graded.prev_only, creds_)); },
          [&](ByteView body) {
            if (const auto pushes = pairing::dec_seedxfer(body)) stores.adopt_seeds(*pushes);
          });
  }

  // One message each way, the dialer's first. One that is lost or malformed is done without.
  void trade(const auto& make, const auto& take) const {
    if (dials() && !write(make())) return;
    if (const auto body = read()) take(*body);
    if (!dials()) std::ignore = write(make());
  }

  Result<> send(auto body) {
    stage_ = DialStage::seed_proof_send;
    return write(SeedProofFrame{std::move(body)}.encode());
  }

  template <class Body>
  Result<Body> expect() {
    stage_ = DialStage::seed_proof_recv;
    auto frame = SeedProofFrame::decode(KIV_TRY(read()));
    if (!frame || !std::holds_alternative<Body>(frame->body)) return fail("unexpected frame");
    return std::get<Body>(std::move(frame->body));
  }

  Result<> write(std::string_view body) const {
    return pairing::write_frame(stream_->send, body, deadline_);
  }
  Result<std::string> read() const { return pairing::read_frame(stream_->recv, deadline_); }

  const Prover& self_;
  const transport::Connection& connection_;
  const ProofRole role_;
  const os::Deadline deadline_;
  const ProofNonce nonce_ = crypto::random_bytes<32>();

  DialStage stage_ = DialStage::seed_proof_send;
  std::optional<transport::Stream> stream_;
  std::vector<SubnetCred> creds_;
};

}  // namespace

std::string_view stage_name(DialStage stage) {
  switch (stage) {
    case DialStage::quic_connect: return "quic-connect";
    case DialStage::alpn: return "alpn";
    case DialStage::seed_proof_send: return "seed-proof-send";
    case DialStage::seed_proof_recv: return "seed-proof-recv";
    case DialStage::roster_exchange: return "roster-exchange";
  }
  std::unreachable();
}

Result<Graded, DialError> prove_membership(const Prover& self,
                                           const transport::Connection& connection, ProofRole role,
                                           os::Deadline deadline) {
  Exchange exchange(self, connection, role, deadline);
  auto graded = exchange.run();
  if (!graded) return fail(exchange.stage(), "seed-proof failed: peer is not a subnet member");
  return *std::move(graded);
}

}  // namespace kiv::nethost
