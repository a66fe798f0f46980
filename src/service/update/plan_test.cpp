/*
 * Tests the planning functions with releases signed on the spot: the classes by number, the choice
 * of a set's platform entry, and the adapter outcomes through their diagnostic text.
 */
#include "service/update/plan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "service/update/testing/signer.h"

namespace kiv::update {
namespace {

TEST(Plan, ClassifiesByTheCompatibilityNumbers) {
  const RunningBuild running{1, 1};
  // Both numbers differ here, and the ABI decides although the IPC version is higher.
  EXPECT_EQ(classify(running, 5, 0), UpdateClass::BrokerBreaking);
  EXPECT_EQ(classify(running, 1, 2), UpdateClass::BrokerBreaking);
  EXPECT_EQ(classify(running, 0, 1), UpdateClass::BrokerCompatible);
  EXPECT_EQ(classify(running, 1, 1), UpdateClass::BrainOnly);
  EXPECT_EQ(classify(running, 2, 1), UpdateClass::BrainOnly);
}

TEST(Plan, ASetIsPlannedForItsPlatformOnly) {
  const testing::Signer signer;
  VerifyPolicy policy;
  policy.keys[signer.key_id] = *parse_verifying_key(signer.public_hex());
  const auto set = signer.sign_set(3, "exe");
  EXPECT_EQ(plan_verified_update_set(this_build, set, this_triple, "exe", policy)->update_class,
            UpdateClass::BrainOnly);
  // The platform is looked up before the artifact is digested, so the good bytes "exe" do not help
  // an unknown triple.
  EXPECT_TRUE(plan_verified_update_set(this_build, set, "other", "exe", policy)
                  .error()
                  .is<reject::NoArtifactForPlatform>());
  EXPECT_TRUE(plan_verified_update_set(this_build, set, this_triple, "forged", policy)
                  .error()
                  .is<reject::ArtifactMismatch>());
}

TEST(Plan, AdapterUpdatesTrustOnlyTheAuthorsKey) {
  const testing::Signer author;
  // Version 0, a foreign channel, an expiry of 1 and an unknown key id would fail a release
  // policy. The author's signature and the digest of "tgz" are all that has to hold here.
  const auto old_release = author.sign(fmt::format(
      R"({{"version":0,"channel":"other","expires_at_ms":1,"key_id":"x","artifact_sha256":"{}",)"
      R"("brain_ipc_version":1,"broker_resource_abi":1}})",
      crypto::sha256_hex("tgz")));
  const auto file_pull = [&](std::optional<std::string> key) {
    adapter::Update update;
    update.avenue = adapter::UpdateAvenue::file_pull;
    update.signing_key = std::move(key);
    return update;
  };
  adapter::Update delegated;
  delegated.command = "up";
  adapter::Update trusted = delegated;
  trusted.self_verifies = true;
  const std::optional<AdapterUpdatePayload> payload{{old_release, "tgz"}};
  const std::optional<AdapterUpdatePayload> forged{{old_release, "other"}};
  struct Case {
    adapter::Update update;
    std::optional<AdapterUpdatePayload> payload;
    std::string diagnostic;
  };
  // "zz" comes without a payload and is still Rejected, as the key is parsed first; 0x7a is the
  // letter z. The last row checks a sound payload against another signer's key.
  const std::vector<Case> cases = {
      {delegated, std::nullopt, "Skipped(UnverifiableDelegated)"},
      {trusted, std::nullopt, R"(Delegate("up"))"},
      {file_pull(std::nullopt), payload, "Skipped(FilePullMissingKey)"},
      {file_pull("zz"), std::nullopt, R"(Rejected(Malformed("non-hex byte 0x7a")))"},
      {file_pull(author.public_hex()), std::nullopt, "Skipped(NoPayload)"},
      {file_pull(author.public_hex()), payload, "Verified(ReleaseMetadata { version: 0"},
      {file_pull(author.public_hex()), forged, "Rejected(ArtifactMismatch"},
      {file_pull(testing::Signer().public_hex()), payload, "Rejected(BadSignature)"},
  };
  for (const auto& c : cases) {
    const auto got = plan_adapter_update(c.update, c.payload).diagnostic();
    // Compares only the start, so rows can leave out the digests and other fields that follow.
    EXPECT_TRUE(got.starts_with(c.diagnostic)) << got;
  }
}

}  // namespace
}  // namespace kiv::update
