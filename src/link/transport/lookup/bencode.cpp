/*
 * Turns bencoded text into a tree of `Value` and back. Decoding descends recursively with one
 * position that only moves forward, and a failure at any level makes the whole result none.
 * Encoding walks the tree and appends to a single string.
 */
#include "link/transport/lookup/bencode.h"

#include <charconv>

#include "base/text/result.h"

namespace kiv::transport::bencode {
namespace {

// Replies nest two deep; this leaves room and bounds the recursion on what anybody sends.
constexpr int deepest = 8;

// Between calls the position is at most the size of the text, which the bounds checks below rely
// on.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<Value> value(int depth) {
    // The outermost value has depth 0, so one at depth 8 is still read and one at depth 9 fails
    // the whole text.
    if (depth > deepest || at_ == text_.size()) return std::nullopt;
    const char lead = text_[at_];
    if (lead == 'i') {
      ++at_;
      auto number = integer('e');
      if (!number) return std::nullopt;
      return Value{*number};
    }
    if (lead == 'l') return list(depth);
    if (lead == 'd') return dict(depth);
    // Whatever is left must be a string, which starts with its length. Any other lead byte fails
    // there as a bad number.
    auto bytes = string();
    if (!bytes) return std::nullopt;
    return Value{std::string(*bytes)};
  }

  bool done() const { return at_ == text_.size(); }

 private:
  // Reads the number before `end` and steps past it. Every byte must belong to the number, so
  // "12x", an empty one and one beyond 64 bits all fail, and the position then stays put.
  std::optional<std::int64_t> integer(char end) {
    const auto stop = text_.find(end, at_);
    if (stop == std::string_view::npos || stop == at_) return std::nullopt;
    std::int64_t number = 0;
    const char* first = text_.data() + at_;
    const char* last = text_.data() + stop;
    const auto [past, error] = std::from_chars(first, last, number);
    if (error != std::errc{} || past != last) return std::nullopt;
    at_ = stop + 1;
    return number;
  }

  std::optional<std::string_view> string() {
    const auto length = integer(':');
    // The length is compared with what is left, as adding it to the position could overflow. In
    // "4:spam" the position is 2 after the colon, and 4 is no more than 6 - 2.
    if (!length || *length < 0 || static_cast<std::uint64_t>(*length) > text_.size() - at_) {
      return std::nullopt;
    }
    const std::string_view bytes = text_.substr(at_, static_cast<std::size_t>(*length));
    at_ += bytes.size();
    return bytes;
  }

  std::optional<Value> list(int depth) {
    ++at_;
    List items;
    while (at_ < text_.size() && text_[at_] != 'e') {
      auto item = value(depth + 1);
      if (!item) return std::nullopt;
      items.push_back(*std::move(item));
    }
    // The loop also ends when the text runs out, which means that the closing 'e' is missing.
    if (at_ == text_.size()) return std::nullopt;
    ++at_;
    return Value{std::move(items)};
  }

  std::optional<Value> dict(int depth) {
    ++at_;
    Dict members;
    while (at_ < text_.size() && text_[at_] != 'e') {
      const auto key = string();
      if (!key) return std::nullopt;
      auto item = value(depth + 1);
      if (!item) return std::nullopt;
      // Keys are taken in any order, and the last of equal ones wins. The map sorts them, so
      // encoding the result may give other bytes than were read.
      members.insert_or_assign(std::string(*key), *std::move(item));
    }
    if (at_ == text_.size()) return std::nullopt;
    ++at_;
    return Value{std::move(members)};
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

void append_string(std::string& out, std::string_view bytes) {
  out += fmt::format("{}:", bytes.size());
  out += bytes;
}

}  // namespace

const Value* Value::find(std::string_view key) const {
  const Dict* members = dict();
  if (members == nullptr) return nullptr;
  const auto found = members->find(key);
  return found == members->end() ? nullptr : &found->second;
}

const std::string* Value::string_at(std::string_view key) const {
  const Value* member = find(key);
  return member == nullptr ? nullptr : member->string();
}

// The four kinds of the variant are tested in turn, so the last branch can only be a dictionary
// and `dict()` is not null there. Its map iterates in byte order, which gives the sorted keys that
// the format wants. A dictionary of "a" to 1 becomes "d1:ai1ee".
void append(std::string& out, const Value& value) {
  if (const auto* number = value.integer()) {
    out += fmt::format("i{}e", *number);
  } else if (const auto* bytes = value.string()) {
    append_string(out, *bytes);
  } else if (const auto* items = std::get_if<List>(&value.data)) {
    out += 'l';
    for (const Value& item : *items) append(out, item);
    out += 'e';
  } else {
    out += 'd';
    for (const auto& [key, item] : *value.dict()) {
      append_string(out, key);
      append(out, item);
    }
    out += 'e';
  }
}

std::string encode(const Value& value) {
  std::string out;
  append(out, value);
  return out;
}

std::optional<Value> decode(std::string_view text) {
  Reader reader(text);
  auto value = reader.value(0);
  if (!value || !reader.done()) return std::nullopt;
  return value;
}

}  // namespace kiv::transport::bencode
