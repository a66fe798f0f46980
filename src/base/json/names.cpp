/*
 * Converts enumeration values to names and back by searching a short table in listed order. One
 * `EnumCodec` serves both the JSON form and the plain lookups `name_of` and `from_name`, so a
 * fallback applies to both. Codecs are not changed once made: each variation is a modified copy.
 */
#include "base/json/names.h"

#include <algorithm>
#include <stdexcept>

#include "base/json/codec.h"

namespace kiv::json::detail {
namespace {

// A name stands alone, or as the only key of an object and with nothing under it.
std::optional<std::string_view> name_in(const Value& value) {
  const std::span<const Member> members = value.members();
  if (members.size() == 1 && members[0].value.is_null()) return members[0].name;
  return value.as_string();
}

struct StringsOnly {};

class EnumCodec final : public Codec {
 public:
  // The table is copied because the caller's list is temporary. The characters are not, so the
  // texts must outlive the codec, as literals do.
  EnumCodec(const EnumAccess& access, std::span<const Name> names)
      : access_(access), names_(names.begin(), names.end()) {}
  EnumCodec(const EnumCodec& other, std::int64_t fallback) : EnumCodec(other) {
    fallback_ = fallback;
  }
  EnumCodec(const EnumCodec& other, StringsOnly) : EnumCodec(other) { strings_only_ = true; }

  std::string_view name_of(std::int64_t value) const {
    const auto found = std::ranges::find(names_, value, &Name::value);
    if (found != names_.end()) return found->text;
    // Reached when an enumeration holds a value outside the table, so every value that may be
    // written needs an entry.
    throw std::logic_error(fmt::format("{} {} has no name", short_name(*access_.type), value));
  }

  std::optional<std::int64_t> from_name(std::string_view text) const {
    const auto found = std::ranges::find(names_, text, &Name::text);
    return found == names_.end() ? fallback_ : found->value;
  }

  void write(const void* object, Writer& out) const override {
    out.string(name_of(access_.get(object)));
  }

  Outcome read(Value& value, void* object) const override {
    const auto text = strings_only_ ? value.as_string() : name_in(value);
    // A fallback stands in for unknown names alone; a value that yields no name at all still fails
    // here.
    if (!text) return invalid_type(value, "enum " + short_name(*access_.type));
    const auto named = from_name(*text);
    if (!named) return unknown_name(value, "variant", *text, texts());
    access_.set(object, *named);
    return {};
  }

 private:
  std::vector<std::string_view> texts() const {
    std::vector<std::string_view> all;
    for (const Name& name : names_) all.push_back(name.text);
    return all;
  }

  EnumAccess access_;
  std::vector<Name> names_;
  std::optional<std::int64_t> fallback_;
  bool strings_only_ = false;
};

// The cast is unchecked: `codec` must come from `enum_codec` or one of the two functions that vary
// it.
const EnumCodec& as_enum(const Codec& codec) { return static_cast<const EnumCodec&>(codec); }

}  // namespace

const Codec& enum_codec(const EnumAccess& access, std::span<const Name> names) {
  return make_codec<EnumCodec>(access, names);
}

const Codec& with_fallback(const Codec& names, std::int64_t value) {
  return make_codec<EnumCodec>(as_enum(names), value);
}

// Copying keeps what was set before, so `otherwise(x).strings_only()` has both effects.
const Codec& with_strings_only(const Codec& names) {
  return make_codec<EnumCodec>(as_enum(names), StringsOnly{});
}

std::string_view name_of(const Codec& names, std::int64_t value) {
  return as_enum(names).name_of(value);
}

std::optional<std::int64_t> from_name(const Codec& names, std::string_view text) {
  return as_enum(names).from_name(text);
}

}  // namespace kiv::json::detail
