// What the broker and an adapter's translation program say to each other, one JSON object to a
// line. Told of a message, the program answers with the keystrokes that enter it, and a commit:
//
//   > {"type":"event","envelope":"<EVENT type=\"msg\" from=\"amy\">hi</EVENT>\n"}
//   < {"text":"amy says hi"}
//   < {"key":"enter"}
//   < {"commit":true}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/fwd.h"
#include "core/peer/one_of.h"

namespace kiv::broker {

struct ToBinaryKinds {
  // The first line.
  struct Init {
    std::string endpoint_id;
    std::string node;
  };
  struct Event {
    std::string envelope;
  };
  // Someone has typed into the session.
  struct Input {};

  using Variant = std::variant<Init, Event, Input>;
};
using ToBinary = peer::OneOf<ToBinaryKinds>;

// A line is the first of these whose member it has.
struct KeyCmdKinds {
  struct Key {
    std::string key;
  };
  struct Text {
    std::string text;
  };
  struct Delay {
    std::uint64_t delay_ms = 0;
  };
  struct Commit {
    bool commit = false;
  };

  using Variant = std::variant<Key, Text, Delay, Commit>;
};
using KeyCmd = peer::OneOf<KeyCmdKinds>;

const json::Tagged<ToBinary>& shape_of(json::For<ToBinary>);
const json::Untagged<KeyCmd>& shape_of(json::For<KeyCmd>);

// What a terminal sends for "enter", "PgUp", "ctrl+c", "c-[" or a single character.
std::optional<std::string> key_to_bytes(std::string_view name);

}  // namespace kiv::broker
