// What a peer presents to ask for access: knocks, the answers to this node's knocks, and invite
// codes to redeem, each served against a home that holds one armed knock and two codes; and the
// sealed text of an invite code. The first byte picks which. Only the code itself is redeemed, only
// the knocked node's approval of the armed knock applies, and a sealed text opens only to what
// sealing its code again opens to.
#include "core/peer/knock.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/os/file.h"
#include "base/os/testing/temp_dir.h"
#include "base/text/trim.h"
#include "check.h"
#include "core/peer/redeem.h"
#include "core/trust/knock_store.h"
#include "link/pairing/code_seal.h"
#include "service/remote/knock_inbound.h"

using namespace kiv;

namespace {

const NodeId& peer_node() {
  static const NodeId node = NodeId::parse(std::string(64, 'b')).value();
  return node;
}

struct Fixture {
  os::testing::TempDir dir;
  Path pristine = dir / "pristine";
  Home home{dir / "home"};

  Fixture() {
    const Home made(pristine);
    auto store = trust::KnockStore::lock(made);
    FUZZ_CHECK(store.has_value());
    (*store)->codes.push_back(
        {.code = "c1", .target = "bob", .surfaces = {"MSG"}, .expires_ms = UINT64_MAX});
    (*store)->codes.push_back(
        {.code = "c2", .target = "bob", .tier = trust::TargetTier::node, .expires_ms = UINT64_MAX});
    (*store)->arm_mutual({.key_id = "k-1",
                          .owner = "amy",
                          .subject = "bob",
                          .surfaces = {"MSG"},
                          .answerer_node = peer_node().str()});
    FUZZ_CHECK(store->save().has_value());
  }

  // Every input meets the same stores.
  const Home& fresh() const {
    (void)os::remove_tree(home.root());
    FUZZ_CHECK(os::copy_dir_all(pristine, home.root()).has_value());
    return home;
  }
};

const Fixture& fixture() {
  static const Fixture made;
  return made;
}

void serve_knock(std::string_view line) {
  const auto record = json::read<peer::KnockRecord>(line);
  if (!record) return;
  const std::string word = remote::record_inbound_knock(fixture().fresh(), *record, peer_node());
  FUZZ_CHECK(word == peer::knock_outcome::queued || word == peer::knock_outcome::rate_limited ||
             word == peer::knock_outcome::degraded);
}

void serve_answer(std::string_view line) {
  const auto record = json::read<peer::AnswerRecord>(line);
  if (!record) return;
  const auto reply = remote::serve_one_answer(fixture().fresh(), *record, peer_node());
  if (!reply || reply->outcome != peer::answer_reply_outcome::applied) return;
  FUZZ_CHECK(record->id == "k-1" && record->answerer == "bob" &&
             record->outcome == peer::answer_outcome::approved);
}

void serve_redeem(std::string_view line) {
  const auto record = json::read<peer::RedeemRecord>(line);
  if (!record) return;
  const auto reply = remote::serve_one_redeem(fixture().fresh(), *record, peer_node(), 1);
  if (!reply || !reply->is_grant()) return;
  FUZZ_CHECK(record->code == "c1" || record->code == "c2");
  FUZZ_CHECK(record->as_user || !text::trim(record->redeemer).empty());
  FUZZ_CHECK(reply->target == "bob");
}

void open_sealed(std::string_view text) {
  std::vector<pairing::SealCandidate> candidates(2);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    candidates[i].label = "subnet-" + std::to_string(i);
    for (std::size_t b = 0; b < candidates[i].key.size(); ++b) {
      candidates[i].key[b] = static_cast<std::uint8_t>(b * 3 + i + 1);
    }
  }
  const auto opened = pairing::open_all_among(candidates, text);
  if (!pairing::envelopes(text)) FUZZ_CHECK(opened.empty());
  for (const pairing::OpenedCode& code : opened) {
    const auto& key = code.label == "subnet-0" ? candidates[0].key : candidates[1].key;
    const std::string again = pairing::seal_to_all(std::span(&key, 1), code.code);
    const auto reopened = pairing::open_all_among(candidates, again);
    FUZZ_CHECK(reopened.size() == 1 && reopened.front() == code);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: serve_knock(text); break;
    case 1: serve_answer(text); break;
    case 2: serve_redeem(text); break;
    default: open_sealed(text); break;
  }
  return 0;
}
