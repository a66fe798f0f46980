#include "base/json/variants.h"

#include <algorithm>
#include <stdexcept>

#include "base/json/codec.h"

namespace kiv::json::detail {
namespace {

// The alternatives of a variant, for each of its three codecs.
class Cases {
 public:
  explicit Cases(std::span<const CaseSpec> cases) : cases_(cases.begin(), cases.end()) {}

  const std::vector<CaseSpec>& all() const { return cases_; }

  const CaseSpec& held_by(const void* variant) const {
    for (const CaseSpec& spec : cases_) {
      if (spec.get(variant)) return spec;
    }
    throw std::logic_error("a variant holds an alternative that its shape does not list");
  }

  Result<const CaseSpec*, Fault> named(std::string_view name, const Value& at) const {
    auto found = std::ranges::find_if(cases_, [&](const CaseSpec& spec) {
      return spec.name == name || (!spec.alias.empty() && spec.alias == name);
    });
    if (found == cases_.end()) found = std::ranges::find_if(cases_, &CaseSpec::takes_any_other);
    if (found != cases_.end()) return &*found;
    std::vector<std::string_view> known;
    for (const CaseSpec& spec : cases_) known.push_back(spec.name);
    return unknown_name(at, "variant", name, known);
  }

 private:
  std::vector<CaseSpec> cases_;
};

class TaggedCodec final : public ObjectCodec, public Cases {
 public:
  TaggedCodec(std::string_view type, std::string_view tag, std::span<const CaseSpec> cases)
      : Cases(cases), type_(type), tag_(tag) {}

  void write_members(const void* variant, Writer& out) const override {
    const CaseSpec& held = held_by(variant);
    out.name(tag_);
    out.string(held.name);
    held.codec->write_members(held.get(variant), out);
  }

  Outcome read_members(Members& members, void* variant) const override {
    const CaseSpec* chosen = nullptr;
    KIV_TRY(members.offer([&](const Member& member) -> Claim {
      if (member.name != tag_) return false;
      if (chosen) return duplicate_field(member.value, tag_);
      const auto name = member.value.as_string();
      if (!name) return invalid_type(member.value, "variant identifier");
      chosen = KIV_TRY(named(*name, member.value));
      return true;
    }));
    if (!chosen) return missing_field(members.whole(), tag_);
    return chosen->codec->read_members(members, chosen->emplace(variant));
  }

 private:
  std::string expectation() const override {
    return type_.empty() ? fmt::format("an object tagged by `{}`", tag_)
                         : fmt::format("internally tagged enum {}", type_);
  }

  std::string_view type_;
  std::string_view tag_;
};

class KeyedCodec final : public Codec, public Cases {
 public:
  using Cases::Cases;

  void write(const void* variant, Writer& out) const override {
    const CaseSpec& held = held_by(variant);
    if (held.is_unit) return out.string(held.name);
    out.begin_object();
    out.name(held.name);
    held.codec->write(held.get(variant), out);
    out.end_object();
  }

  Outcome read(Value& value, void* variant) const override {
    if (const auto name = value.as_string()) {
      const CaseSpec* chosen = KIV_TRY(named(*name, value));
      if (!chosen->is_unit)
        return fault(value, "invalid type: unit variant, expected struct variant");
      chosen->emplace(variant);
      return {};
    }
    if (!value.if_object()) return invalid_type(value, "string or map");
    if (value.members().size() != 1) return invalid_value(value, "map with a single key");
    auto& [name, content] = *value.if_object()->begin();
    const CaseSpec* chosen = KIV_TRY(named(name, content));
    void* alternative = chosen->emplace(variant);
    if (!chosen->is_unit) return chosen->codec->read(content, alternative);
    if (!content.is_null() && !chosen->takes_any_other) return invalid_type(content, "unit");
    return {};
  }
};

class UntaggedCodec final : public Codec, public Cases {
 public:
  UntaggedCodec(std::string_view type, std::span<const CaseSpec> cases)
      : Cases(cases), type_(type) {}

  void write(const void* variant, Writer& out) const override {
    const CaseSpec& held = held_by(variant);
    held.codec->write(held.get(variant), out);
  }

  Outcome read(Value& value, void* variant) const override {
    for (const CaseSpec& spec : all()) {
      if (!spec.codec->may_read(value)) continue;
      Value attempt = value;  // Even a failed read may have moved strings out.
      if (spec.codec->read(attempt, spec.emplace(variant))) return {};
    }
    return fault(value, fmt::format("data did not match any variant of untagged enum {}", type_));
  }

 private:
  std::string_view type_;
};

}  // namespace

const Codec& tagged_codec(std::string_view type, std::string_view tag,
                          std::span<const CaseSpec> cases) {
  return make_codec<TaggedCodec>(type, tag, cases);
}

const Codec& keyed_codec(std::span<const CaseSpec> cases) { return make_codec<KeyedCodec>(cases); }

const Codec& untagged_codec(std::string_view type, std::span<const CaseSpec> cases) {
  return make_codec<UntaggedCodec>(type, cases);
}

std::string_view case_name(const Codec& cases, const void* variant) {
  return dynamic_cast<const Cases&>(cases).held_by(variant).name;
}

}  // namespace kiv::json::detail
