/*
 * Checks the verification of signed releases and update sets, the decoding of hex and keys, and
 * the loading of the policy from a keys file. A test signer signs metadata built as text, and the
 * policy made from its public key trusts it. Many inputs break two rules at once, so the refusal
 * that comes back shows which check runs first.
 */
#include "service/update/release.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "base/os/file.h"
#include "base/os/testing/temp_dir.h"
#include "service/update/testing/signer.h"

namespace kiv::update {
namespace {

using testing::Signer;

// Doubled braces are fmt's way of writing a literal one. The returned text is signed byte for
// byte, so a change to its layout changes the signature as well.
std::string meta_json(std::uint64_t version, std::string_view channel, std::uint64_t expires,
                      std::string_view key_id, std::string_view digest) {
  return fmt::format(
      R"({{"version":{},"channel":"{}","expires_at_ms":{},"key_id":"{}","artifact_sha256":"{}",)"
      R"("brain_ipc_version":1,"broker_resource_abi":2}})",
      version, channel, expires, key_id, digest);
}

// With current 4 and the time at 100, version 5 expiring at 100 is just acceptable: one version
// lower or one millisecond earlier is refused.
VerifyPolicy policy_for(const Signer& signer) {
  VerifyPolicy policy;
  policy.keys[signer.key_id] = *parse_verifying_key(signer.public_hex());
  policy.current = 4;
  policy.now_ms = 100;
  return policy;
}

TEST(Release, TheFirstFailingCheckDecides) {
  const Signer signer;
  const auto digest = crypto::sha256_hex("exe");
  struct Case {
    std::string name;
    SignedRelease release;
    // May be empty, in which case the policy is used as it stands; calling an empty std::function
    // would throw.
    std::function<void(VerifyPolicy&)> adjust;
    std::string refusal;  // Empty: accepted.
  };
  const auto good = signer.sign(meta_json(5, "stable", 100, "test-key", digest));
  auto bad_signature = signer.sign(meta_json(5, "beta", 100, "test-key", digest));
  // Swapping one hex digit for another keeps the length and the hex valid, so decoding succeeds
  // and only verification can fail. The channel is wrong too, which shows that the signature is
  // checked before it.
  bad_signature.signature_hex[0] = bad_signature.signature_hex[0] == '0' ? '1' : '0';
  auto respaced = good;
  // A space after the opening brace leaves the JSON's meaning alone but changes the signed bytes.
  respaced.metadata_json.insert(1, " ");
  auto upper = good;
  for (char& c : upper.signature_hex) c = static_cast<char>(std::toupper(c));
  // The numbers in the refusals follow from the inputs. A signature has 128 hex digits: a line
  // feed makes it 129, which is odd, and dropping two digits leaves 126, or 63 bytes. In the
  // expiry case version 4 would also be a rollback, yet 100 > 99 is reported first.
  const std::vector<Case> cases = {
      {"accepted, expiry equal to now", good, {}, ""},
      {"upper-case signature", upper, {}, ""},
      {"revoked before unknown", signer.sign(meta_json(5, "stable", 100, "gone", digest)),
       [](VerifyPolicy& p) { p.revoked.insert("gone"); }, R"(revoked signing key id "gone")"},
      {"revoked though trusted", good, [](VerifyPolicy& p) { p.revoked.insert("test-key"); },
       R"(revoked signing key id "test-key")"},
      {"unknown",
       signer.sign(meta_json(5, "stable", 100, "other", digest)),
       {},
       R"(unknown signing key id "other")"},
      {"signature before channel", bad_signature, {}, "signature did not verify"},
      {"whitespace is signed", respaced, {}, "signature did not verify"},
      {"channel",
       signer.sign(meta_json(5, "beta", 100, "test-key", digest)),
       {},
       R"(channel "beta" does not match pinned "stable")"},
      {"expired before rollback",
       signer.sign(meta_json(4, "stable", 99, "test-key", digest)),
       {},
       "release metadata expired (100 > 99)"},
      {"equal version is a rollback",
       signer.sign(meta_json(4, "stable", 100, "test-key", digest)),
       {},
       "rollback rejected: candidate 4 not greater than current 4"},
      {"line feed after the signature",
       SignedRelease{good.metadata_json, good.signature_hex + "\n"},
       {},
       "malformed release: hex length 129 is odd"},
      {"short signature",
       SignedRelease{good.metadata_json, good.signature_hex.substr(2)},
       {},
       "malformed release: signature is 63 bytes, want 64"},
      {"missing member", signer.sign(R"({"version":5})"), {}, "malformed release: missing field"},
  };
  for (const auto& c : cases) {
    // A fresh policy for each case keeps one case's revocations out of the next.
    auto policy = policy_for(signer);
    if (c.adjust) c.adjust(policy);
    const auto verdict = verify_metadata(c.release, policy);
    if (c.refusal.empty()) {
      EXPECT_TRUE(verdict) << c.name << ": " << verdict.error().display();
    } else {
      ASSERT_FALSE(verdict) << c.name;
      // Only the start is compared, so a refusal may go on with further detail, as after "missing
      // field".
      EXPECT_TRUE(verdict.error().display().starts_with(c.refusal))
          << c.name << ": " << verdict.error().display();
    }
  }
}

TEST(Release, ArtifactDigestsIgnoreCaseAndKeepTheSignedForm) {
  const Signer signer;
  const auto set = signer.sign_set(5, "exe");
  auto meta = *verify_update_set_metadata(set, policy_for(signer));
  EXPECT_TRUE(verify_update_set_artifact(meta, this_triple, "exe"));
  auto& entry = meta.artifacts.begin()->second;
  // The digest is changed in the metadata after verification; changing it in the signed text would
  // break the signature instead.
  for (char& c : entry.artifact_sha256) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(verify_update_set_artifact(meta, this_triple, "exe"));
  const auto wrong = verify_update_set_artifact(meta, this_triple, "other");
  ASSERT_FALSE(wrong);
  // The signed digest is printed in the upper case it was given, while the computed one stays in
  // lower case.
  EXPECT_EQ(wrong.error().diagnostic(),
            fmt::format(R"(ArtifactMismatch {{ signed: "{}", actual: "{}" }})",
                        entry.artifact_sha256, crypto::sha256_hex("other")));
  EXPECT_EQ(verify_update_set_artifact(meta, "aarch64-x", "exe").error().display(),
            R"(no artifact for platform "aarch64-x")");
  // This set was signed without a docs entry, so the refusal concerns the metadata and not the
  // bytes passed in.
  EXPECT_EQ(verify_update_set_docs(meta, "docs").error().display(),
            "malformed release: set carries no docs entry");
}

TEST(Release, HexAndKeyTexts) {
  EXPECT_EQ(hex_decode("abc").error(), "hex length 3 is odd");
  // The message gives the offending byte's value: 'z' is 0x7a.
  EXPECT_EQ(hex_decode("0z").error(), "non-hex byte 0x7a");
  // Two digits make one byte, and both cases are accepted within a pair.
  EXPECT_EQ(*hex_decode("aB"), "\xab");
  // 66 digits are valid hex but make 33 bytes, so the length check is what refuses them.
  EXPECT_EQ(parse_verifying_key(std::string(66, 'a')).error().display(),
            "malformed release: public key is 33 bytes, want 32");
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold; it must be refused, not
  // wrapped to 0.
  EXPECT_TRUE(parse_meta(R"({"version":1,"channel":"c","expires_at_ms":1,"key_id":"k",)"
                         R"("artifact_sha256":"x","brain_ipc_version":4294967296,)"
                         R"("broker_resource_abi":1})")
                  .error()
                  .is<reject::Malformed>());
}

TEST(Release, TheKeysFileAddsReplacesAndRevokes) {
  const os::testing::TempDir dir;
  const Path file = dir.path() / "release-keys.json";
  const Signer signer;
  // The file does not exist yet, which gives a policy without keys and not an error.
  EXPECT_TRUE(VerifyPolicy::load_from(file, 0, 0).keys.empty());

  // "abc" has an odd number of digits, so that key alone is dropped and the signer's key stays.
  // The unknown member "extra" does no harm.
  ASSERT_TRUE(
      os::write_file(file, fmt::format(R"({{"keys":{{"{}":"{}","short":"abc"}},"revoked":["old"],)"
                                       R"("channel":"beta","extra":1}})",
                                       signer.key_id, signer.public_hex())));
  const auto policy = VerifyPolicy::load_from(file, 3, 9);
  EXPECT_EQ(policy.keys.size(), 1u);
  EXPECT_TRUE(policy.keys.contains(signer.key_id));
  EXPECT_EQ(policy.revoked, std::set<std::string>{"old"});
  EXPECT_EQ(policy.channel, "beta");
  EXPECT_EQ(policy.current, 3u);

  // A damaged file must not drop its revocations and leave the keys trusted.
  ASSERT_TRUE(os::write_file(file, fmt::format(R"({{"keys":{{"{}":"{}"}},"revoked":"old"}})",
                                               signer.key_id, signer.public_hex())));
  // Here "revoked" is a string where a list is expected. The whole file is then set aside, its
  // well-formed key included, and the channel stays at "stable".
  const auto damaged = VerifyPolicy::load_from(file, 0, 0);
  EXPECT_TRUE(damaged.keys.empty());
  EXPECT_EQ(damaged.channel, "stable");
}

}  // namespace
}  // namespace kiv::update
