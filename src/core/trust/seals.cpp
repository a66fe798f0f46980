/*
 * Makes seal records and adds them to a store in memory; writing the file is a separate step. Both
 * public mint functions fill in what they are given and hand the record to mint, which checks it,
 * hashes the content, draws a token and merges the record. For a fido2 seal, the payload is signed
 * first, and the same minter and time then go to mint_seal_fido2 with the signature.
 */
#include "core/trust/seals.h"

#include "base/crypto/hash.h"
#include "base/crypto/random.h"
#include "base/json/shape.h"
#include "core/protocol/address.h"
#include "core/trust/find_row.h"

namespace kiv::trust {
namespace {

// Thirty characters, without 0, 1, i, l, o and u.
constexpr std::string_view token_alphabet = "23456789abcdefghjkmnpqrstvwxyz";
constexpr std::size_t minted_token_length = 10;
constexpr std::size_t shortest_token_length = 8;

Result<> check_fully_qualified(std::string_view minter) {
  const protocol::Address address = KIV_TRY(protocol::Address::parse(minter));
  // "lab:bob" parses but has no node, and "bob@0a1b2c3d" has no subnet.
  if (!address.subnet || !address.node) return fail("a qualifier is missing");
  return {};
}

// Completes the record with a token and the content's hash, and stores it.
Result<SealRecord, SealMintError> mint(SealStore& store, std::string_view content,
                                       SealRecord record) {
  if (content.empty()) return fail(SealRefusal::empty_content, "refusing to seal empty content");
  if (const Result<> qualified = check_fully_qualified(record.minter); !qualified) {
    return fail(SealRefusal::unqualified_minter,
                "minter must be fully qualified subnet:endpoint@node ({})", qualified.error());
  }
  record.content_hash = content_hash_hex(content);
  // Runs after both checks, so a refusal has added nothing. If the store already holds the token,
  // the merge does not report it as added, and another is drawn.
  do {
    record.token = mint_token();
  } while (store.merge_record(record) != RecordMerge::added);
  return record;
}

}  // namespace

// A record read from a file may carry any text as its minter, so one that does not parse gives
// none, just as one without a subnet does.
std::optional<SubnetName> SealRecord::binding_subnet() const {
  const auto address = protocol::Address::parse(minter);
  return address ? address->subnet : std::nullopt;
}

json::Store SealStore::file(const Home& home) {
  return {.path = home.seals_file(), .names_file = true};
}

const SealRecord* SealStore::find(std::string_view token) const {
  return find_row(records, [&](const SealRecord& record) { return record.token == token; });
}

// Records are matched by token alone. One that differs from the held record with its token is a
// conflict, and the held one stays.
RecordMerge SealStore::merge_record(const SealRecord& record) {
  return merge_first_wins(records, find(record.token), record);
}

Result<SealRecord, SealMintError> mint_seal(SealStore& store, std::string_view content,
                                            std::string_view minter, std::string_view ceremony_kind,
                                            std::uint64_t minted_at) {
  return mint(store, content,
              {.minter = std::string(minter),
               .minted_at = minted_at,
               .ceremony_kind = std::string(ceremony_kind)});
}

Result<SealRecord, SealMintError> mint_seal_fido2(SealStore& store, std::string_view content,
                                                  std::string_view minter, std::uint64_t minted_at,
                                                  std::string_view signature_hex) {
  return mint(store, content,
              {.minter = std::string(minter),
               .minted_at = minted_at,
               .ceremony_kind = std::string(ceremony_fido2),
               .signature_hex = std::string(signature_hex)});
}

std::string mint_token() {
  // The bytes from here up would favour the start of the alphabet.
  constexpr std::size_t fair_limit = 256 - 256 % token_alphabet.size();
  std::string token;
  while (token.size() < minted_token_length) {
    const std::uint8_t byte = crypto::random_bytes<1>().front();
    // 30 goes into 256 eight times with 16 left over, so fair_limit is 240 and bytes 240 to 255
    // are drawn again. Each character then answers to eight bytes: 1, 31 and so on up to 211 give
    // "3".
    if (byte < fair_limit) token += token_alphabet[byte % token_alphabet.size()];
  }
  return token;
}

bool is_well_formed_token(std::string_view text) {
  return text.size() >= shortest_token_length && text.size() <= minted_token_length &&
         text.find_first_not_of(token_alphabet) == std::string_view::npos;
}

std::string content_hash_hex(std::string_view content) { return crypto::sha256_hex(content); }

// The token is not part of it, as it is drawn only when the signed seal is minted. Signatures
// cover these exact bytes, the last line feed included, so a change to the format makes existing
// ones fail.
std::string fido2_signing_payload(std::string_view content_hash, std::string_view minter,
                                  std::uint64_t minted_at) {
  return fmt::format("kiv-seal-fido2-v1\n{}\n{}\n{}\n", content_hash, minter, minted_at);
}

const json::Shape<SealRecord>& shape_of(json::For<SealRecord>) {
  static const json::Shape<SealRecord> shape{
      json::required("token", &SealRecord::token),
      json::required("content_hash", &SealRecord::content_hash),
      json::required("minter", &SealRecord::minter),
      json::required("minted_at", &SealRecord::minted_at),
      json::required("ceremony_kind", &SealRecord::ceremony_kind),
      json::optional("signature_hex", &SealRecord::signature_hex),
  };
  return shape;
}

const json::Shape<SealStore>& shape_of(json::For<SealStore>) {
  static const json::Shape<SealStore> shape{json::defaulted("records", &SealStore::records)};
  return shape;
}

}  // namespace kiv::trust
