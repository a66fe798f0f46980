// What travels on every local socket: a 32-bit big-endian length, then that many bytes of JSON,
//
//   {"protocol_version":1,"kind":"resize","payload":{"session_id":7,"rows":40,"cols":120}}
//
// The bytes of a session or of a peer stream may instead go as they are, in a raw frame: its length
// has the top bit set, and it holds a kind letter, the session's or the stream's id, one more
// number, a byte of flags and then the bytes, the numbers big-endian. Only a client that asked for
// raw frames is sent one, and it sends one only to a broker that has shown it reads them
// (raw_frames.h).
//
// A Frame is one that is ready to send, and an Envelope one that has been received.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json/json.h"
#include "base/text/result.h"

namespace kiv::ipc {

inline constexpr std::uint32_t protocol_version = 1;
inline constexpr std::size_t frame_prefix_size = 4;
// Of the JSON alone. A larger frame is refused by writer and reader alike.
inline constexpr std::size_t max_frame_size = std::size_t{1} << 24;
inline constexpr std::uint32_t raw_frame_mark = std::uint32_t{1} << 31;

// What a raw frame holds.
struct RawBody {
  char letter = 0;
  std::uint64_t session_id = 0;
  std::uint64_t number = 0;
  std::uint8_t flags = 0;
  std::string bytes;
};

// A record that names the kind it travels under. One without members travels as null.
template <class T>
concept Message = requires {
  { T::frame_kind } -> std::convertible_to<std::string_view>;
};

// Encoded once, when it is made. Copies share the bytes, so one frame can lie in a ring and in any
// number of queues, on any threads.
class Frame {
 public:
  // Wherever a frame is wanted a message will do: `conn.write(ExitEvent{id, code})`.
  template <Message T>
  Frame(const T& message)  // NOLINT(google-explicit-constructor)
      : Frame(T::frame_kind, payload_of(message)) {}

  template <class Payload = json::Value>
  explicit Frame(std::string_view kind, const Payload& payload = {}) {
    std::string bytes = open(kind);
    json::append(bytes, payload);
    close(std::move(bytes));
  }

  static Frame raw(const RawBody& body);

  // The same bytes in memory of its own, allocated now and no bigger than they need.
  Frame copy() const;

  // With the length prefix.
  std::string_view bytes() const { return *bytes_; }
  std::string_view body() const { return bytes().substr(frame_prefix_size); }

 private:
  Frame() = default;

  template <class T>
  static decltype(auto) payload_of(const T& message) {
    if constexpr (std::is_empty_v<T>) {
      return json::Value();
    } else {
      return message;
    }
  }

  static std::string open(std::string_view kind);
  void close(std::string bytes);

  std::shared_ptr<const std::string> bytes_;
};

struct Envelope {
  std::uint32_t protocol_version = ipc::protocol_version;
  std::string kind;
  json::Value payload;
  std::optional<RawBody> raw;  // Of a raw frame, whose payload is null.

  template <Message T>
  bool is() const {
    return kind == T::frame_kind;
  }

  // Moves the payload out as a T, whatever the kind. Fails with invalid_data.
  template <class T>
  Result<T> take() {
    if constexpr (std::is_empty_v<T>) {
      return T{};
    } else {
      return json::from_value<T>(std::move(payload));
    }
  }
};

const json::Shape<Envelope>& shape_of(json::For<Envelope>);

// The body's size that a frame's first four bytes announce, and whether the body is raw.
std::size_t announced_size(std::string_view frame);
bool is_raw(std::string_view frame);

// A raw frame's length prefix and header, which its bytes follow.
std::string raw_frame_head(const RawBody& body);

// The body of a raw frame, whose kind is named by its letter. Fails with invalid_data.
Result<Envelope> read_raw(std::string_view body);
// The same for a whole frame, prefix and all, whose memory then holds the bytes.
Result<Envelope> read_raw(std::string&& frame);

}  // namespace kiv::ipc
