/*
 * Makes a node's signed address record and checks those that others return. Signing chooses the
 * JSON value first and then signs it with its seq and the salt; checking rebuilds the same bytes
 * from the reply before it reads the JSON. The salt goes into the target, the signature and the
 * put arguments, and must be the same in all three.
 */
#include "link/transport/lookup/published_record.h"

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/json/json.h"

namespace kiv::transport {
namespace {

// Keeps our items apart from others under the same key, and is what the signature covers first.
constexpr std::string_view salt = "kiv/node-addr";
// The most that the lookup's nodes keep of a value, encoded.
constexpr std::size_t largest_value = 1000;

// The bencoded dictionary entries without the enclosing "d" and "e", keys in sorted order. For seq
// 1 and the value "hi": 4:salt13:kiv/node-addr3:seqi1e1:v2:hi. A single byte of difference makes
// verification fail.
std::string signed_bytes(std::int64_t seq, std::string_view value) {
  std::string out = "4:salt";
  bencode::append(out, {std::string(salt)});
  out += "3:seq";
  bencode::append(out, {seq});
  out += "1:v";
  bencode::append(out, {std::string(value)});
  return out;
}

// The length prefix counts too: 996 bytes of JSON encode to exactly 1000, while 997 make 1001.
std::size_t encoded_size(std::string_view value) {
  return bencode::encode({std::string(value)}).size();
}

std::string record_value(const NodeAddr& addr) {
  NodeAddr kept{.id = addr.id};
  // Starts from the id alone, so a record without addresses still has a value.
  std::string value = json::write(kept);
  // The set sorts relay URLs before socket addresses.
  for (const TransportAddr& each : addr.addrs) {
    kept.addrs.insert(each);
    std::string longer = json::write(kept);
    // Stops at the first address that does not fit, without trying later, shorter ones. `kept`
    // then holds one too many, but `value` is still the last that fitted.
    if (encoded_size(longer) > largest_value) break;
    value = std::move(longer);
  }
  return value;
}

}  // namespace

LookupTarget lookup_target(const protocol::PublicKey& key) {
  std::string bytes(key.bytes().begin(), key.bytes().end());
  bytes += salt;
  return crypto::sha1(bytes);
}

PublishedRecord sign_record(const protocol::Identity& identity, const NodeAddr& addr,
                            std::int64_t seq) {
  PublishedRecord record{.value = record_value(addr), .seq = seq};
  // Signs the very string that is sent. Writing the JSON anew for the put could change its bytes
  // and void the signature.
  record.signature = crypto::ed25519_sign(identity.seed(), signed_bytes(seq, record.value));
  return record;
}

void add_put_arguments(bencode::Dict& arguments, const protocol::PublicKey& key,
                       const PublishedRecord& record) {
  const auto bytes = [](const auto& array) { return std::string(array.begin(), array.end()); };
  arguments["k"] = {bytes(key.bytes())};
  arguments["salt"] = {std::string(salt)};
  arguments["seq"] = {record.seq};
  arguments["sig"] = {bytes(record.signature)};
  arguments["v"] = {record.value};
}

std::optional<HeardRecord> check_record(const protocol::PublicKey& key,
                                        const bencode::Value& reply) {
  const std::string* k = reply.string_at("k");
  const std::string* sig = reply.string_at("sig");
  const std::string* value = reply.string_at("v");
  const bencode::Value* seq = reply.find("seq");
  if (k == nullptr || sig == nullptr || value == nullptr || seq == nullptr) return std::nullopt;
  if (seq->integer() == nullptr || ByteView(*k).chars() != ByteView(key.bytes()).chars()) {
    return std::nullopt;
  }
  // Comes before the JSON is parsed, so that only text signed by the key gets that far. The seq is
  // covered as well: a node cannot raise it to make an old record look new.
  if (!crypto::ed25519_verify(key.bytes(), signed_bytes(*seq->integer(), *value), *sig)) {
    return std::nullopt;
  }
  auto addr = json::read<NodeAddr>(*value);
  if (!addr || addr->id != key.node_id()) return std::nullopt;
  return HeardRecord{*std::move(addr), *seq->integer()};
}

}  // namespace kiv::transport
