/*
 * Builds the bytes of outgoing frames and takes incoming ones apart. A JSON frame is written into
 * one string, with the payload appended between open and close, and a raw frame puts a fixed
 * header before its bytes. Either way the finished string becomes shared and constant. On the way
 * in, announced_size and is_raw look at the prefix alone, and read_raw then turns a raw body into
 * the same Envelope that shape_of describes for JSON. The size limit is not applied here but by
 * FrameStream.
 */
#include "link/ipc/frame.h"

#include <endian.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/json/shape.h"

namespace kiv::ipc {

std::string Frame::open(std::string_view kind) {
  // The version stands as a digit in the literal below, so changing the constant stops the build
  // until that text follows.
  static_assert(protocol_version == 1);
  std::string bytes;
  bytes.reserve(160);  // Holds a keystroke's frame.
  // Room for the length, which close fills in once the size is known.
  bytes.append(frame_prefix_size, '\0');
  bytes.append(R"({"protocol_version":1,"kind":)").append(json::quote(kind));
  bytes.append(R"(,"payload":)");
  return bytes;
}

// Takes the string that open began, with the payload already appended, and adds the brace that
// ends the envelope.
void Frame::close(std::string bytes) {
  bytes += '}';
  const std::uint32_t prefix = htobe32(bytes.size() - frame_prefix_size);
  std::memcpy(bytes.data(), &prefix, sizeof prefix);
  bytes_ = std::make_shared<const std::string>(std::move(bytes));
}

namespace {

// Letter at 0, id at 1, number at 9, flags at 17: 18 bytes. The offsets in read_raw_header depend
// on this layout.
constexpr std::size_t raw_header_size = 1 + 8 + 8 + 1;

// Copying avoids an unaligned read. A view of fewer than four bytes would leave the rest zero, so
// callers check the length first.
std::uint32_t prefix_of(std::string_view frame) {
  std::uint32_t prefix = 0;
  frame.copy(reinterpret_cast<char*>(&prefix), sizeof prefix);
  return be32toh(prefix);
}

void append_u64(std::string& bytes, std::uint64_t number) {
  const std::uint64_t coded = htobe64(number);
  bytes.append(reinterpret_cast<const char*>(&coded), sizeof coded);
}

std::uint64_t u64_at(std::string_view bytes, std::size_t at) {
  std::uint64_t coded = 0;
  bytes.copy(reinterpret_cast<char*>(&coded), sizeof coded, at);
  return be64toh(coded);
}

// The kinds whose bytes may travel raw, by their letters.
constexpr std::pair<char, std::string_view> raw_kinds[] = {{'o', "output"},
                                                           {'k', "keys"},
                                                           {'s', "net-stream-send"},
                                                           {'d', "net-stream-data"},
                                                           {'e', "endpoint-input"},
                                                           {'t', "tunnel_send"},
                                                           {'r', "tunnel_recv_result"}};

}  // namespace

std::string raw_frame_head(const RawBody& body) {
  std::string head;
  head.reserve(frame_prefix_size + raw_header_size);
  // The length counts the header but not the prefix: 6 bytes of keys give 18 + 6 = 24, sent as 80
  // 00 00 18.
  const std::uint32_t prefix = htobe32(raw_frame_mark | (raw_header_size + body.bytes.size()));
  head.append(reinterpret_cast<const char*>(&prefix), sizeof prefix);
  head += body.letter;
  append_u64(head, body.session_id);
  append_u64(head, body.number);
  head += static_cast<char>(body.flags);
  return head;
}

Frame Frame::raw(const RawBody& body) {
  std::string bytes = raw_frame_head(body);
  bytes.reserve(bytes.size() + body.bytes.size());
  bytes += body.bytes;
  Frame frame;
  frame.bytes_ = std::make_shared<const std::string>(std::move(bytes));
  return frame;
}

Frame Frame::copy() const {
  Frame frame;
  frame.bytes_ = std::make_shared<const std::string>(bytes());
  return frame;
}

// Without the mark the result is at most 2147483647, which is what a prefix of four 0xff bytes
// announces.
std::size_t announced_size(std::string_view frame) { return prefix_of(frame) & ~raw_frame_mark; }

bool is_raw(std::string_view frame) { return (prefix_of(frame) & raw_frame_mark) != 0; }

namespace {

// All but the bytes.
Result<Envelope> read_raw_header(std::string_view body) {
  // Must come first: the letter and both numbers below are read at fixed offsets.
  if (body.size() < raw_header_size) {
    return fail(ErrorKind::invalid_data, "raw frame of {} bytes", body.size());
  }
  const auto kind =
      std::ranges::find(raw_kinds, body[0], &std::pair<char, std::string_view>::first);
  if (kind == std::end(raw_kinds)) {
    return fail(ErrorKind::invalid_data, "raw frame of an unknown kind {:#04x}",
                static_cast<unsigned char>(body[0]));
  }
  return Envelope{.kind = std::string(kind->second),
                  .raw = RawBody{.letter = body[0],
                                 .session_id = u64_at(body, 1),
                                 .number = u64_at(body, 9),
                                 .flags = static_cast<std::uint8_t>(body[17])}};
}

}  // namespace

Result<Envelope> read_raw(std::string_view body) {
  Envelope envelope = KIV_TRY(read_raw_header(body));
  envelope.raw->bytes = body.substr(raw_header_size);
  return envelope;
}

// Takes over the frame's memory instead of copying the bytes out.
Result<Envelope> read_raw(std::string&& frame) {
  if (frame.size() < frame_prefix_size) {
    return fail(ErrorKind::invalid_data, "raw frame of {} bytes", frame.size());
  }
  Envelope envelope = KIV_TRY(read_raw_header(std::string_view(frame).substr(frame_prefix_size)));
  // Drops 4 + 18 = 22 bytes by moving the rest down in place, so the header has to be read before
  // this.
  frame.erase(0, frame_prefix_size + raw_header_size);
  envelope.raw->bytes = std::move(frame);
  return envelope;
}

// The raw member is left out, so JSON cannot fill it.
const json::Shape<Envelope>& shape_of(json::For<Envelope>) {
  static const json::Shape<Envelope> shape{
      json::required("protocol_version", &Envelope::protocol_version),
      json::required("kind", &Envelope::kind),
      json::defaulted("payload", &Envelope::payload),
  };
  return shape;
}

}  // namespace kiv::ipc
