/*
 * Tests seals and enrollments on stores in memory, and then the two together: a seal with a fixed
 * minter, time and signature has to verify against a fixed key. Where several things are wrong
 * with an input, the expected error also pins which check comes first.
 */
#include "core/trust/seals.h"

#include <set>

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "core/trust/enrollments.h"

namespace kiv::trust {
namespace {

using os::testing::must;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr std::string_view minter = "lab:bob@0a1b2c3d";

// Made with OpenSSL: a key, and its signature of the payload for "abc" sealed by the minter at 7.
constexpr std::string_view rsa_key =
    "30819f300d06092a864886f70d010101050003818d0030818902818100c3860becbde9dbafac5b0760f2dd1b"
    "40e33c7b24c05c1bf5ce088b0c9d4456fabb8b58db27e938ec0e1138396f56c85b9da854c592c5f9c2a39c5c"
    "a887ca25089ee0c7275be23c821884a49622e99a44b30cd2adf2bf823334d32c10c7b9280a37e63127bcd210"
    "35694ceb41ac31ac23441a4faddd8b99ee28dc944e659f3c090203010001";
// Covers the exact bytes that fido2_signing_payload gives for that content, minter and time, so it
// has to be made anew if the payload's format or the minter above changes.
constexpr std::string_view rsa_signature =
    "0d64b3d5cf53655c2ff3f621249e6b0df06ca550fa556fe86477ff1c16e1fa2c5066b98b3eb92013c82d2ab6"
    "f494fd074fb759034953e8dd9a70de7ca7e054fe47b04304b29634ad0f707f8b72dfa64633995bf1e86947c8"
    "318f152a0e14e745ca3edb0e29407626eab7b8563182528015408e198e0dfef44183d0e0fc4a85d7";

TEST(Seals, AreMintedOnlyForContentAndAFullAddress) {
  SealStore store;
  // The minter is bad too, so this shows that the content is checked first.
  EXPECT_EQ(mint_seal(store, "", "", ceremony_totp, 1).error().text,
            "refusing to seal empty content");
  for (const char* partial : {"lab:bob", "bob@0a1b2c3d"}) {
    EXPECT_EQ(mint_seal(store, " ", partial, ceremony_totp, 1).error().text,
              "minter must be fully qualified subnet:endpoint@node (a qualifier is missing)");
  }
  EXPECT_EQ(mint_seal(store, " ", "lab:b/b@n", ceremony_totp, 1).error().kind,
            SealRefusal::unqualified_minter);

  // One space is content enough. The store then holds this seal alone, which shows that the
  // refusals above added nothing.
  const SealRecord seal = must(mint_seal(store, " ", minter, ceremony_totp, 1));
  EXPECT_THAT(store.records, ElementsAre(seal));
  EXPECT_EQ(seal.binding_subnet().value().str(), "lab");
  EXPECT_FALSE(SealRecord{.minter = "lab:"}.binding_subnet());
}

TEST(Seals, TokensUseTheWholeAlphabetAndNothingElse) {
  std::set<char> used;
  // 3000 characters over an alphabet of 30 make about 100 of each, so one is practically never
  // missing by chance. The set sorts them, and the alphabet is already in that order.
  for (int i = 0; i < 300; ++i) {
    const std::string token = mint_token();
    ASSERT_EQ(token.size(), 10U);
    used.insert(token.begin(), token.end());
  }
  EXPECT_EQ(std::string(used.begin(), used.end()), "23456789abcdefghjkmnpqrstvwxyz");

  for (const char* good : {"2345abcd", "2345abcdyz"}) EXPECT_TRUE(is_well_formed_token(good));
  // In turn: seven characters, eleven, an "l", and capitals.
  for (const char* bad : {"2345abc", "2345abcdxyz", "2345abcl", "2345ABCD"}) {
    EXPECT_FALSE(is_well_formed_token(bad)) << bad;
  }
}

TEST(Seals, TheFirstRecordOfATokenStays) {
  const SealRecord first{.token = "t"};
  SealStore store;
  EXPECT_EQ(store.merge_record(first), RecordMerge::added);
  EXPECT_EQ(store.merge_record(first), RecordMerge::same);
  // Only the signature differs, which is enough for a conflict.
  EXPECT_EQ(store.merge_record({.token = "t", .signature_hex = "00"}), RecordMerge::conflict);
  EXPECT_THAT(store.records, ElementsAre(first));
}

TEST(Enrollments, AreCheckedAndMadeOnceForANodeAndSubnet) {
  EnrollStore store;
  const EnrollmentRecord first = must(mint_enrollment(store, {"ab", "0a1b2c3d", "lab"}));
  // The rows follow the order of the checks. The first has a bad node, key and subnet, and the
  // node is named; the third has a good node, and the subnet is named before the empty key. The
  // last is well formed but already held.
  const std::pair<EnrollmentRecord, std::string_view> refused[] = {
      {{"", "0A1B2C3D", ""},
       "the node half must be the node-key short hex (8 lowercase hex chars), got '0A1B2C3D'"},
      {{"ab", "0a1b2c3d4", "lab"}, "the node half must be"},
      {{"", "0a1b2c3d", ""}, "refusing an enrollment scoped to no subnet"},
      {{"", "0a1b2c3d", "lab"}, "the pubkey must be non-empty lowercase hex"},
      {first, "this node x subnet is already enrolled (pubkey ab); "},
  };
  for (const auto& [record, text] : refused) {
    EXPECT_THAT(mint_enrollment(store, record).error().text, StartsWith(std::string(text)));
  }
  EXPECT_EQ(store.merge_record({"cd", "0a1b2c3d", "lab"}), RecordMerge::conflict);
  EXPECT_THAT(store.records, ElementsAre(first));
  // Another subnet makes it another enrollment, even for the same node.
  EXPECT_EQ(store.merge_record({"cd", "0a1b2c3d", "far"}), RecordMerge::added);
}

TEST(Enrollments, VerifyTheSignatureOfASeal) {
  SealStore store;
  const SealRecord seal = must(mint_seal_fido2(store, "abc", minter, 7, rsa_signature));
  EXPECT_EQ(seal.ceremony_kind, "fido2");
  const std::string payload = fido2_signing_payload(seal.content_hash, seal.minter, seal.minted_at);
  constexpr std::string_view rsa = backend_hello_kcm_rs256;
  EXPECT_TRUE(verify_backend_signature(rsa, rsa_key, payload, seal.signature_hex.value()));

  // The backend is looked at first, then the hex of key and signature, then the key's structure,
  // and last the signature itself. "é" is two bytes in UTF-8, so its length passes and its digits
  // fail. The last row pairs a good key with its signature, but the payload is not the one that
  // was signed.
  const struct {
    std::string_view backend, key, signature;
    std::string text;
  } refused[] = {
      {"fido2", rsa_key, rsa_signature, "no verifier for backend kind 'fido2' — "},
      {rsa, "abc", "zz", "unverifiable key material: odd-length hex"},
      {rsa, "00", "é", "unverifiable key material: invalid digit found in string"},
      {rsa, "00", "00", "unverifiable key material: not a DER SubjectPublicKeyInfo ("},
      {rsa, rsa_key, "", "the signature does not verify"},
      {rsa, rsa_key, rsa_signature, "the signature does not verify"},
  };
  for (const auto& [backend, key, signature, text] : refused) {
    EXPECT_THAT(verify_backend_signature(backend, key, "another payload", signature).error().text,
                StartsWith(text));
  }
}

}  // namespace
}  // namespace kiv::trust
