// Published vectors show that each library is called the right way round.

#include <p11-kit/uri.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "base/crypto/chacha20.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/crypto/libraries.h"
#include "base/crypto/random.h"
#include "base/crypto/rsa.h"
#include "base/crypto/siphash.h"
#include "base/crypto/spake2.h"
#include "base/text/encoding.h"

namespace kiv::crypto {
namespace {

using namespace std::literals;

std::string hex(ByteView bytes) { return text::hex_encode(bytes); }
std::string unhex(std::string_view digits) { return text::hex_decode(digits).value(); }

TEST(Hash, MatchesPublishedVectors) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Fed in two pieces, the digest must equal that of "abc" in one, so state has to carry over
  // between updates.
  EXPECT_EQ(hex(Sha256().update("a").update("bc").finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(hmac_sha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hex(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(hkdf_sha256(std::string(22, '\x0b'), "")),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
  // The second argument separates uses: one key gives unrelated results for different texts.
  EXPECT_NE(hkdf_sha256("key", "one use"), hkdf_sha256("key", "another"));
  EXPECT_EQ(siphash13(""), 0xd1fba762150c532c);
  // The sv suffix carries the length. As a plain C string the input would end at its first zero
  // byte, just after \x02.
  EXPECT_EQ(siphash13("homeuser.kiv-core\x02\0\0\0\0\0\0\x90"sv), 0xf12e46b5020acc16);
}

// Zero bytes XOR the keystream give the keystream itself, so the expected digits are its first
// eight bytes. A counter that started at 1 would give others.
TEST(ChaCha20, StartsAtBlockZero) {
  EXPECT_EQ(hex(chacha20_xor({}, {}, std::string(8, '\0'))), "76b8e0ada0f13d90");
}

// A comparison that ran only over the shorter length would accept "ta" and the empty text, so both
// are tried against "tag".
TEST(Bytes, ComparisonRefusesPrefixes) {
  EXPECT_TRUE(constant_time_equal("tag", "tag"));
  EXPECT_FALSE(constant_time_equal("tag", "tab"));
  EXPECT_FALSE(constant_time_equal("ta", "tag"));
  EXPECT_FALSE(constant_time_equal("", "tag"));
}

// The fixed 4 is the version digit, and 8, 9, a or b carries the variant in its top two bits.
TEST(Random, UuidsAreWellFormedAndFresh) {
  EXPECT_THAT(mint_uuid_v4(),
              ::testing::MatchesRegex(
                  "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(mint_uuid_v4(), mint_uuid_v4());
}

TEST(Ed25519, DerivesSignsAndVerifies) {
  const auto seed = *text::hex_decode_array<32>(
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto key = ed25519_public_key(seed);
  EXPECT_EQ(hex(key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto signature = ed25519_sign(seed, "release");
  EXPECT_TRUE(ed25519_verify(key, "release", signature));
  EXPECT_FALSE(ed25519_verify(key, "Release", signature));
  // libsodium takes a signature without a length and reads 64 bytes, so a 63-byte one has to be
  // turned away by its size beforehand.
  EXPECT_FALSE(ed25519_verify(key, "release", ByteView(signature).first(63)));

  EXPECT_TRUE(ed25519_is_point(key));
  EXPECT_TRUE(ed25519_is_point({}));  // Of order four.
  // The bytes encode the coordinate y = 2, for which the curve has no x.
  EXPECT_FALSE(ed25519_is_point({2}));

  // Keys derived before are kept; more seeds than are kept, and each still has its own key.
  std::vector<ByteArray<32>> seeds;
  // Six seeds against four kept entries, with the oldest replaced first. Going through them in
  // order, each seed has been pushed out by the time its turn comes again, so its public key is
  // derived anew and the signing right after finds it kept.
  for (std::uint8_t n = 1; n <= 6; ++n) seeds.push_back(ByteArray<32>{n, 7});
  std::vector<ByteArray<32>> keys;
  for (const auto& other : seeds) keys.push_back(ed25519_public_key(other));
  for (int round = 0; round < 2; ++round) {
    for (std::size_t n = 0; n < seeds.size(); ++n) {
      EXPECT_EQ(ed25519_public_key(seeds[n]), keys[n]);
      EXPECT_TRUE(ed25519_verify(keys[n], "release", ed25519_sign(seeds[n], "release")));
      // Checks against the next seed's key, wrapping from the last to the first, so a mix-up
      // between kept entries would show.
      EXPECT_FALSE(ed25519_verify(keys[(n + 1) % keys.size()], "release",
                                  ed25519_sign(seeds[n], "release")));
    }
    EXPECT_EQ(hex(ed25519_public_key(seed)), hex(key));
    // Ed25519 signatures are deterministic, so signing again must give the very same bytes.
    EXPECT_EQ(ed25519_sign(seed, "release"), signature);
  }
}

TEST(Spake2, KeysAgreeOnlyOnEqualTerms) {
  const Spake2::Terms terms{"123456", "joiner", "member"};
  const Spake2 a(Spake2::Side::a, terms);
  // Both sides finish without an error even when their terms differ; the disagreement shows only
  // in the keys, which is why value() can be called in every case.
  const auto agrees = [&](const Spake2::Terms& theirs) {
    const Spake2 b(Spake2::Side::b, theirs);
    return a.finish(b.message()).value() == b.finish(a.message()).value();
  };
  EXPECT_TRUE(agrees(terms));
  EXPECT_FALSE(agrees({"123457", "joiner", "member"}));
  EXPECT_FALSE(agrees({"123456", "member", "joiner"}));
  // Joined together, both pairs of names read "joinermember". The keys differ only if the boundary
  // between the names counts too.
  EXPECT_FALSE(agrees({"123456", "joinerm", "ember"}));
  // The same side and terms still give a new message, since each exchange draws fresh randomness.
  EXPECT_NE(Spake2(Spake2::Side::a, terms).message(), a.message());
}

// The cases pass one check after another: the empty message fails on length, a's own message has
// the right length but the wrong side, and the last has both right and fails on the 32 bytes after
// the letter.
TEST(Spake2, RefusesMalformedMessages) {
  const Spake2 a(Spake2::Side::a, {"123456", "joiner", "member"});
  EXPECT_EQ(a.finish("").error().text, "invalid length");
  EXPECT_EQ(a.finish(a.message()).error().text, "bad side");
  EXPECT_EQ(a.finish("B\x01" + std::string(31, '\0')).error().text, "corrupt message");
}

// A signature that doesn't match, even an empty one, is a successful result holding false. An
// error is kept for a key that can't be used.
TEST(Rsa, TellsABadSignatureFromABadKey) {
  const std::string key = unhex(
      "30819f300d06092a864886f70d010101050003818d0030818902818100cfcef737e0548a3be3ea17"
      "4e018ddf589f44299073e49f7a859013823389be71c10230144350ef8d54c25ad6b5d4b1f4b335c8"
      "61aac263713a162378ce23c03844a72965278be4a217fca5231bc5c324053b4279fea5bf0e281536"
      "ee4f90d3219b8b6839d44d3c38c0fc99a044f6f593586745996c0839acaacf103715b0cb8b020301"
      "0001");
  const std::string signature = unhex(
      "60dd6b09989f0e168ab6320eed2145ff618fadd401ca8dcad0ab2dec6dda02d6de48fe41c8870f5f"
      "4a1bbd7297bf627e527c45311d04afe6df93e5056d8bcd09fc63a37947eb79659bab35d0359a9b18"
      "429c77b23db6ec580f5225ed16d578d998fbffb328db1b96d5ba20b831373fce7a9c42372f87a4f3"
      "ca98963c2ce4f3ee");
  EXPECT_TRUE(rsa_verify_sha256(key, "sealed", signature).value());
  EXPECT_FALSE(rsa_verify_sha256(key, "forged", signature).value());
  EXPECT_FALSE(rsa_verify_sha256(key, "sealed", "").value());
  EXPECT_FALSE(rsa_verify_sha256("", "sealed", signature).has_value());
  // A public key of another algorithm gets an error of its own.
  const std::string ed25519_key = unhex("302a300506032b6570032100" + hex(ed25519_public_key({})));
  EXPECT_EQ(rsa_verify_sha256(ed25519_key, "sealed", signature).error().text, "not an RSA key");
}

// Linux lists the files mapped into a process here, libraries loaded at run time included. If the
// list can't be opened the text is empty and the answer is false.
bool p11_kit_is_loaded() {
  std::ifstream maps("/proc/self/maps");
  return std::string(std::istreambuf_iterator<char>(maps), {}).find("libp11-kit") !=
         std::string::npos;
}

// GnuTLS runs without p11-kit until it calls into it, and then calls the library itself. A fresh
// process tells, since another test may have loaded it already.
TEST(P11Kit, IsLoadedOnTheFirstCallThatGnuTlsMakesIntoIt) {
  // This style runs the test binary anew for the statement. The fast style only forks, and the
  // child would inherit libraries that are already loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit status tells the failures apart: 1 means the library was there before any call into
  // it, 2 that the URI did not survive parsing and formatting or that the library never showed up.
  // The round trip proves that arguments and results get through, not merely that something was
  // loaded.
  EXPECT_EXIT(
      {
        start_gnutls();
        (void)rsa_verify_sha256("", "sealed", "");
        if (p11_kit_is_loaded()) std::exit(1);
        P11KitUri* const uri = p11_kit_uri_new();
        char* formatted = nullptr;
        const bool round_trip =
            uri &&
            p11_kit_uri_parse("pkcs11:token=kiv%20test", P11_KIT_URI_FOR_TOKEN, uri) ==
                P11_KIT_URI_OK &&
            p11_kit_uri_format(uri, P11_KIT_URI_FOR_TOKEN, &formatted) == P11_KIT_URI_OK &&
            std::string(formatted) == "pkcs11:token=kiv%20test";
        std::free(formatted);
        p11_kit_uri_free(uri);
        std::exit(round_trip && p11_kit_is_loaded() ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kiv::crypto
