#include "core/adapter/command_template.h"

#include <utility>

#include "base/text/split.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace kiv::adapter {
namespace {

// How much of what follows an unclosed brace an error shows as the key.
constexpr std::size_t unclosed_key_length = 16;

struct Placeholder {
  std::string_view before;
  std::string_view key;
};

// Takes the next placeholder, with the text before it, off the front of `rest`.
std::optional<Placeholder> take_placeholder(std::string_view& rest) {
  const auto opened = text::split_once(rest, "{");
  const auto closed = opened ? text::split_once(opened->after, "}") : std::nullopt;
  if (!closed) return std::nullopt;
  rest = closed->after;
  return Placeholder{opened->before, closed->before};
}

// Errors name the whole command, of which `rest` may be one word.
RuntimeResult<std::string> fill(std::string_view rest, const KeyMap& keys,
                                std::string_view command) {
  std::string out;
  out.reserve(rest.size());
  while (const auto placeholder = take_placeholder(rest)) {
    const auto entry = keys.find(placeholder->key);
    if (entry == keys.end()) return missing_key(placeholder->key, command);
    out.append(placeholder->before).append(entry->second);
  }
  if (const auto unclosed = text::split_once(rest, "{")) {
    return missing_key(text::first_scalars(unclosed->after, unclosed_key_length), command);
  }
  out += rest;
  return out;
}

std::optional<std::string> static_value(const StaticKeys& keys, std::string_view key) {
  if (key == "adapter_dir") return keys.adapter_dir;
  if (key == "adapter_name") return keys.adapter_name;
  if (key == "node") return keys.node;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> tokenize(std::string_view source) {
  std::vector<std::string> words;
  bool in_word = false;
  bool quoted = false;
  for (const char32_t c : text::Scalars(source)) {
    if (!quoted && text::is_whitespace(c)) {
      in_word = false;
      continue;
    }
    if (!std::exchange(in_word, true)) words.emplace_back();
    if (c == '"') {
      quoted = !quoted;
    } else {
      text::append_utf8(words.back(), c);
    }
  }
  return words;
}

RuntimeResult<std::string> fill_template(std::string_view source, const KeyMap& keys) {
  return fill(source, keys, source);
}

RuntimeResult<std::vector<std::string>> fill_template_tokens(std::string_view source,
                                                             const KeyMap& keys) {
  std::vector<std::string> words = tokenize(source);
  for (std::string& word : words) word = KIV_TRY(fill(word, keys, source));
  return words;
}

std::string subst_adapter_static(std::string_view source, const StaticKeys& keys) {
  std::string out;
  while (const auto placeholder = take_placeholder(source)) {
    const auto value = static_value(keys, placeholder->key);
    out += placeholder->before;
    out += value ? *value : fmt::format("{{{}}}", placeholder->key);
  }
  out += source;
  return out;
}

std::vector<std::string> placeholder_keys(std::string_view source) {
  std::vector<std::string> keys;
  while (const auto placeholder = take_placeholder(source)) keys.emplace_back(placeholder->key);
  return keys;
}

bool has_unterminated_placeholder(std::string_view source) {
  const auto last_opened = text::rsplit_once(source, "{");
  return last_opened && !last_opened->after.contains('}');
}

}  // namespace kiv::adapter
