// The three forms of a std::variant, or of a struct derived from one.
//
//   Tagged     {"kind":"node","key":"ab"}     {"kind":"anyone"}
//   Keyed      {"node":{"key":"ab"}}          "anyone"
//   Untagged   {"key":"ab"}                   the first alternative that reads
//
//   const json::Tagged<Subject>& shape_of(json::For<Subject>) {
//     static const json::Tagged<Subject> shape{"kind", {
//         json::when<Node>("node", {json::required("key", &Node::key)}),  // Its fields, in place.
//         json::when<Subnet>("subnet"),                                   // It has a shape_of.
//         json::when<Anyone>("anyone"),                                   // An empty struct.
//         json::when<Unknown>("unknown").or_any_other(),
//     }};
//     return shape;
//   }
//
// The shape_of of a plain std::variant belongs in the namespace of one of its alternatives.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/json/form.h"
#include "base/json/record.h"

namespace kiv::json {
namespace detail {

struct CaseSpec {
  std::string_view name;
  const Codec* codec;
  bool is_unit = false;
  bool takes_any_other = false;
  std::string_view alias;
  const void* (*get)(const void* variant) = nullptr;  // Null when it holds another alternative.
  void* (*emplace)(void* variant) = nullptr;
};

template <class Variant, class Alternative>
CaseSpec case_in(CaseSpec spec) {
  spec.get = [](const void* variant) -> const void* {
    return std::get_if<Alternative>(&as<Variant>(variant));
  };
  spec.emplace = [](void* variant) -> void* {
    return &as<Variant>(variant).template emplace<Alternative>();
  };
  return spec;
}

const Codec& tagged_codec(std::string_view type, std::string_view tag,
                          std::span<const CaseSpec> cases);
const Codec& keyed_codec(std::span<const CaseSpec> cases);
const Codec& untagged_codec(std::string_view type, std::span<const CaseSpec> cases);
std::string_view case_name(const Codec& cases, const void* variant);

}  // namespace detail

template <class Alternative>
struct When {
  // A second name, read but never written.
  When alias(std::string_view name) && {
    spec.alias = name;
    return *this;
  }

  // Every unknown name reads as this alternative.
  When or_any_other() && {
    spec.takes_any_other = true;
    return *this;
  }

  detail::CaseSpec spec;
};

template <class Alternative>
When<Alternative> when(std::string_view name, const Shape<Alternative>& fields) {
  return {{name, &fields.codec(), std::is_empty_v<Alternative>}};
}

template <class Alternative>
When<Alternative> when(std::string_view name) {
  if constexpr (std::is_empty_v<Alternative>) {
    return when(name, Shape<Alternative>());
  } else {
    return {{name, &detail::codec_of<Alternative>()}};
  }
}

namespace detail {

template <class Variant>
struct Case : CaseSpec {
  template <class Alternative>
  Case(const When<Alternative>& when) : CaseSpec(case_in<Variant, Alternative>(when.spec)) {}
};

template <class Variant>
std::vector<CaseSpec> specs_of(std::initializer_list<Case<Variant>> cases) {
  std::vector<CaseSpec> specs;
  for (const CaseSpec& spec : cases) specs.push_back(spec);
  return specs;
}

}  // namespace detail

// The tag is written first and read wherever it stands. Every alternative must be a record.
template <class Variant>
class Tagged : public Form<Variant> {
 public:
  using Cases = std::initializer_list<detail::Case<Variant>>;

  Tagged(std::string_view tag, Cases cases) : Tagged({}, tag, cases) {}
  // With a name for errors: "expected internally tagged enum <type>".
  Tagged(std::string_view type, std::string_view tag, Cases cases)
      : Form<Variant>(detail::tagged_codec(type, tag, detail::specs_of(cases))) {}
};

template <class Variant>
class Keyed : public Form<Variant> {
 public:
  Keyed(std::initializer_list<detail::Case<Variant>> cases)
      : Form<Variant>(detail::keyed_codec(detail::specs_of(cases))) {}
};

// Every alternative needs a form of its own. When none of them reads, the error is
// "data did not match any variant of untagged enum <type>".
template <class Variant>
class Untagged : public Form<Variant> {
 public:
  explicit Untagged(std::string_view type)
      : Form<Variant>(make(type, static_cast<const Variant*>(nullptr))) {}

 private:
  template <class... Alternative>
  static const detail::Codec& make(std::string_view type, const std::variant<Alternative...>*) {
    const detail::CaseSpec cases[] = {
        detail::case_in<Variant, Alternative>({.codec = &detail::codec_of<Alternative>()})...};
    return detail::untagged_codec(type, cases);
  }
};

// The name under which a Tagged or Keyed variant is written.
template <class Variant>
std::string_view tag_of(const Variant& variant) {
  return detail::case_name(detail::codec_of<Variant>(), &variant);
}

}  // namespace kiv::json
