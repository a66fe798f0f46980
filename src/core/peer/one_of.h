#pragma once

#include <variant>  // IWYU pragma: export

namespace kiv::peer {

// A std::variant that is also the scope of its alternatives, so that each family can have its own
// `Request` or `Done`. `Kinds` declares them, and lists them as its `Variant`.
//
//   if (const auto* done = std::get_if<SyncRecord::Done>(&record)) ...
template <class Kinds>
struct OneOf : Kinds, Kinds::Variant {
  using Variant = typename Kinds::Variant;
  using Variant::Variant;
};

}  // namespace kiv::peer
