// Names that are checked once, where they enter from a command line, a file or a peer. Each is a
// single path component, so none can lead out of the directory that it is joined to.
//
// Every `parse` fails with invalid_input and a text fit to show.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/json/fwd.h"
#include "base/text/result.h"

namespace kiv::protocol {

// What the names share: they read, compare (by bytes), hash and format as their text.
// A default-constructed name is empty, and only a place for a real one to be put.
class Name {
 public:
  const std::string& str() const { return text_; }
  operator std::string_view() const { return text_; }  // NOLINT(google-explicit-constructor)
  bool empty() const { return text_.empty(); }

  // The text, for joining to a path. Throws if it is empty, which would name the directory itself.
  const std::string& component() const;

  std::strong_ordering operator<=>(const Name&) const = default;
  bool operator==(const Name&) const = default;
  std::strong_ordering operator<=>(std::string_view other) const { return text_ <=> other; }
  bool operator==(std::string_view other) const { return text_ == other; }

 protected:
  Name() = default;

  template <std::derived_from<Name> Checked>
  static Checked make(std::string_view text) {
    Checked name;
    name.text_ = text;
    return name;
  }

 private:
  std::string text_;
};

// Whatever can have a perch: any UTF-8 path component but "." and "..". Besides endpoint ids, that
// takes in sender labels ("cli@host") and the derived ids of psyches, workers and shells.
class PerchName : public Name {
 public:
  PerchName() = default;
  static Result<PerchName> parse(std::string_view text);
};

inline constexpr std::size_t max_id_length = 64;

// The rule for ids and for each part of an address: 1 to 64 characters out of A-Z, a-z, 0-9, "-",
// "_", Hiragana, Katakana and Kanji.
Result<> validate_endpoint_id(std::string_view text);

class EndpointId : public PerchName {
 public:
  EndpointId() = default;
  static Result<EndpointId> parse(std::string_view text);
};

// What a message may carry as its sender ("cli@host"): UTF-8 text of 1 to 255 bytes with no control
// character, since listeners print it and perches may be made in its name. One that is no perch
// name, as "../x", is carried all the same, and makes no perch.
Result<> validate_sender_label(std::string_view text);

// The node's one reserved endpoint.
inline constexpr std::string_view engine_room_id = "engine-room";

// Any path component without ":". Only those that also obey the id rule can stand in an address.
class SubnetName : public Name {
 public:
  SubnetName() = default;
  static Result<SubnetName> parse(std::string_view text);
};

// A session id, which an agent program chooses freely, made safe as a directory name.
class SessionKey : public Name {
 public:
  SessionKey() = default;
  // "/", ":", "\" and NUL become "_", and "_" is put before "", "." and "..".
  static SessionKey of(std::string_view session_id);
  // Takes only what `of` leaves unchanged.
  static Result<SessionKey> parse(std::string_view text);
};

// A node's public key as records hold it: 64 hexadecimal digits, read in either case and kept in
// lower case. Whether it is a point of the curve is for PublicKey to say.
class NodeId : public Name {
 public:
  NodeId() = default;
  static Result<NodeId> parse(std::string_view text);

  // The first 8 digits, which stand for the node in addresses, seals and enrollments.
  std::string_view short_form() const { return std::string_view(*this).substr(0, 8); }
};

// In JSON a name is a string or a key, and one that does not parse fails the read.
const json::Form<PerchName>& shape_of(json::For<PerchName>);
const json::Form<EndpointId>& shape_of(json::For<EndpointId>);
const json::Form<SubnetName>& shape_of(json::For<SubnetName>);
const json::Form<SessionKey>& shape_of(json::For<SessionKey>);
const json::Form<NodeId>& shape_of(json::For<NodeId>);

}  // namespace kiv::protocol

// These are the words of every module above.
namespace kiv {
using protocol::EndpointId;
using protocol::NodeId;
using protocol::PerchName;
using protocol::SessionKey;
using protocol::SubnetName;
}  // namespace kiv

template <std::derived_from<kiv::protocol::Name> Checked>
struct std::hash<Checked> : std::hash<std::string_view> {};

template <std::derived_from<kiv::protocol::Name> Checked>
struct fmt::formatter<Checked> : fmt::formatter<fmt::string_view> {
  auto format(const Checked& name, auto& context) const {
    return formatter<fmt::string_view>::format(name.str(), context);
  }
};
