/*
 * Writes and reads the DNS packets with which nodes ask for addresses and announce them. Encoding
 * puts together 16-bit words, the node's name and, for an answer, a TXT payload. Decoding moves a
 * bounds-checked reader through the packet; as a read past the end is harmless but remembered, one
 * check can cover several reads. Questions and records about anything else are stepped over, so
 * that those behind them are still found.
 */
#include "link/transport/lookup/mdns_message.h"

#include <cstdint>

#include "base/text/ascii.h"
#include "base/text/encoding.h"
#include "base/text/split.h"
#include "base/text/trim.h"

namespace kiv::transport {
namespace {

constexpr std::string_view service = "._kiv._udp.local";
constexpr std::string_view addr_key = "ip=";

constexpr std::uint16_t flag_response = 0x8000;
constexpr std::uint16_t flag_authoritative = 0x0400;
constexpr std::uint16_t type_txt = 16;
constexpr std::uint16_t type_any = 255;
constexpr std::uint16_t class_internet = 1;
constexpr std::uint16_t time_to_live_secs = 10;
constexpr std::size_t longest_name = 255;
constexpr std::size_t pointer_mark = 0xc0;

// Writes each value as two bytes, the high one first: 0x8400 becomes 84 00. Bits above the lowest
// 16 are lost, so values must fit.
std::string words(std::initializer_list<std::size_t> values) {
  std::string bytes;
  for (const std::size_t value : values) {
    bytes += static_cast<char>(value >> 8);
    bytes += static_cast<char>(value);
  }
  return bytes;
}

// The length takes one byte, so the text may have at most 255.
std::string counted(std::string_view text) {
  return static_cast<char>(text.size()) + std::string(text);
}

// The name, type and class with which both a question and a record begin.
std::string encode_subject(const NodeId& id) {
  // Base32 because a DNS label holds at most 63 characters: a key of 32 bytes takes 52, but 64 in
  // hex.
  std::string name = text::ascii_lower(text::base32_encode(text::hex_decode(id).value_or("")));
  name += service;
  std::string bytes;
  for (const std::string_view label : text::split(name, ".")) bytes += counted(label);
  // The zero byte is the empty label that ends a DNS name.
  return bytes + '\0' + words({type_txt, class_internet});
}

std::optional<NodeId> id_in(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  const auto label = text::strip_suffix(lower, service);
  if (!label) return std::nullopt;
  // The case of a name does not matter: it was lowered to match the suffix, and is raised again
  // for the base32 decoder.
  const auto key = text::base32_decode(text::ascii_upper(*label));
  const auto id = NodeId::parse(text::hex_encode(key.value_or("")));
  return id ? std::optional(*id) : std::nullopt;
}

// Past the end it gives zeros and nothing, and is no longer `intact`.
class Reader {
 public:
  explicit Reader(std::string_view packet, std::size_t at = 0) : packet_(packet), at_(at) {}

  bool intact() const { return at_ <= packet_.size(); }
  bool has_more() const { return at_ < packet_.size(); }

  std::string_view bytes(std::size_t count) {
    // The position moves even when the bytes are not there, and nothing moves it back. After one
    // failed read `intact` therefore stays false, and later reads give nothing.
    at_ += count;
    return intact() ? packet_.substr(at_ - count, count) : std::string_view();
  }

  std::size_t number(std::size_t width) {
    std::size_t value = 0;
    for (const unsigned char byte : bytes(width)) value = value << 8 | byte;
    return value;
  }

  // With dots between its labels. A pointer to the rest of the name may lead to a further one.
  std::string name() {
    std::string dotted;
    Reader elsewhere = *this;
    Reader* from = this;
    // Each label or pointer costs a step, so pointers that lead in a circle end after at most 255
    // rounds. A read past the end gives length 0 and ends the name too.
    for (std::size_t steps = 0; steps + dotted.size() < longest_name; ++steps) {
      const std::size_t length = from->number(1);
      if (length == 0) break;
      if (length >= pointer_mark) {
        // The low six bits and the next byte are an offset into the packet: c0 0c leads to 12,
        // just after the header. Only `elsewhere` jumps, so this reader stays right behind its
        // first pointer, where the type follows.
        elsewhere = Reader(packet_, (length - pointer_mark) << 8 | from->number(1));
        from = &elsewhere;
      } else {
        if (!dotted.empty()) dotted += '.';
        dotted += from->bytes(length);
      }
    }
    return dotted;
  }

 private:
  std::string_view packet_;
  std::size_t at_;
};

// The node that a question or a record is about, if it is about its addresses.
std::optional<NodeId> read_subject(Reader& reader) {
  const std::string name = reader.name();
  const std::size_t type = reader.number(2);
  reader.bytes(2);  // The class.
  // Checked only after name, type and class are all read, so that the reader stands at the next
  // field whatever the subject is.
  if (!reader.intact() || (type != type_txt && type != type_any)) return std::nullopt;
  return id_in(name);
}

std::set<TransportAddr> addrs_in(std::string_view txt) {
  std::set<TransportAddr> addrs;
  for (Reader reader(txt); reader.has_more();) {
    // Strings without the prefix, or with an address that does not parse, are passed over. Each
    // round takes at least the length byte, so the loop ends.
    const auto value = text::strip_prefix(reader.bytes(reader.number(1)), addr_key);
    if (const auto addr = os::SocketAddr::parse(value.value_or(""))) addrs.insert(*addr);
  }
  return addrs;
}

}  // namespace

std::string encode_question(const NodeId& id) {
  return words({0, 0, 1, 0, 0, 0}) + encode_subject(id);
}

std::string encode_answer(const NodeAddr& addr) {
  std::string txt;
  for (const TransportAddr& each : addr.addrs) {
    if (const auto* ip = std::get_if<os::SocketAddr>(&each)) {
      txt += counted(std::string(addr_key) + ip->text());
    }
  }
  // The header is an id, the flags and four counts, here a single answer. In the record the time
  // to live fills two words, the high one 0, and the payload's length has to fit in one.
  return words({0, flag_response | flag_authoritative, 0, 1, 0, 0}) + encode_subject(addr.id) +
         words({0, time_to_live_secs, txt.size()}) + txt;
}

MdnsMessage decode_mdns(std::string_view packet) {
  Reader reader(packet);
  reader.bytes(2);  // The message's id.
  const bool is_response = (reader.number(2) & flag_response) != 0;
  std::size_t questions = reader.number(2);
  std::size_t answers = reader.number(2);
  reader.bytes(4);  // The counts of the sections that follow those.

  MdnsMessage message;
  // A packet may claim 65535 questions and hold none, so the loop also stops when the bytes do.
  // Those of a response are read as well, though not kept, because its answers come after them.
  for (; questions > 0 && reader.intact(); --questions) {
    const auto id = read_subject(reader);
    if (id && !is_response) message.questions.push_back(*id);
  }
  for (; is_response && answers > 0 && reader.intact(); --answers) {
    const auto id = read_subject(reader);
    reader.bytes(4);  // The time to live: nothing is cached.
    const std::string_view txt = reader.bytes(reader.number(2));
    // The payload was read after the subject was checked, so a second check is needed. It drops a
    // record that was cut short instead of keeping a part of its addresses.
    if (id && reader.intact()) message.answers.push_back({*id, addrs_in(txt)});
  }
  return message;
}

}  // namespace kiv::transport
