#include "service/broker/translation_protocol.h"

#include "base/json/shape.h"
#include "base/text/ascii.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"

namespace kiv::broker {
namespace {

constexpr std::pair<std::string_view, std::string_view> named_keys[] = {
    {"cr", "\r"},
    {"enter", "\r"},
    {"return", "\r"},
    {"lf", "\n"},
    {"newline", "\n"},
    {"tab", "\t"},
    {"esc", "\x1b"},
    {"escape", "\x1b"},
    {"space", " "},
    {"bs", "\x7f"},
    {"backspace", "\x7f"},
    {"up", "\x1b[A"},
    {"down", "\x1b[B"},
    {"right", "\x1b[C"},
    {"left", "\x1b[D"},
    {"home", "\x1b[H"},
    {"end", "\x1b[F"},
    {"ins", "\x1b[2~"},
    {"insert", "\x1b[2~"},
    {"del", "\x1b[3~"},
    {"delete", "\x1b[3~"},
    {"pgup", "\x1b[5~"},
    {"pageup", "\x1b[5~"},
    {"pgdn", "\x1b[6~"},
    {"pagedown", "\x1b[6~"},
};

std::optional<std::string> control_key(std::string_view with) {
  if (with == "space") with = "@";
  if (with.size() != 1) return std::nullopt;
  if (with == "?") return "\x7f";
  const char key = text::ascii_upper(with.front());
  if (key < '@' || key > '_') return std::nullopt;
  return std::string(1, static_cast<char>(key & 0x1f));
}

}  // namespace

const json::Tagged<ToBinary>& shape_of(json::For<ToBinary>) {
  using Init = ToBinary::Init;
  using Event = ToBinary::Event;
  static const json::Tagged<ToBinary> shape{
      "type",
      {
          json::when<Init>("init", {json::required("endpoint_id", &Init::endpoint_id),
                                    json::required("node", &Init::node)}),
          json::when<Event>("event", {json::required("envelope", &Event::envelope)}),
          json::when<ToBinary::Input>("input"),
      }};
  return shape;
}

const json::Shape<KeyCmd::Key>& shape_of(json::For<KeyCmd::Key>) {
  static const json::ObjectShape<KeyCmd::Key> shape{json::required("key", &KeyCmd::Key::key)};
  return shape;
}

const json::Shape<KeyCmd::Text>& shape_of(json::For<KeyCmd::Text>) {
  static const json::ObjectShape<KeyCmd::Text> shape{json::required("text", &KeyCmd::Text::text)};
  return shape;
}

const json::Shape<KeyCmd::Delay>& shape_of(json::For<KeyCmd::Delay>) {
  static const json::ObjectShape<KeyCmd::Delay> shape{
      json::required("delay_ms", &KeyCmd::Delay::delay_ms)};
  return shape;
}

const json::Shape<KeyCmd::Commit>& shape_of(json::For<KeyCmd::Commit>) {
  static const json::ObjectShape<KeyCmd::Commit> shape{
      json::required("commit", &KeyCmd::Commit::commit)};
  return shape;
}

const json::Untagged<KeyCmd>& shape_of(json::For<KeyCmd>) {
  static const json::Untagged<KeyCmd> shape{"KeyCmd"};
  return shape;
}

std::optional<std::string> key_to_bytes(std::string_view name) {
  name = text::trim(name);
  const std::string lower = text::ascii_lower(name);
  for (const auto& [known, bytes] : named_keys) {
    if (lower == known) return std::string(bytes);
  }
  for (const std::string_view prefix : {"ctrl+", "c-"}) {
    if (const auto with = text::strip_prefix(lower, prefix)) return control_key(*with);
  }
  if (text::count_scalars(name) == 1) return std::string(name);
  return std::nullopt;
}

}  // namespace kiv::broker
