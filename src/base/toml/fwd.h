// Enough for a header to declare that its types have a TOML form (see shape.h):
//
//   const toml::Shape<Service>& shape_of(toml::For<Service>);
#pragma once

namespace kiv::toml {

// Selects the `shape_of` overload of T.
template <class T>
struct For {};

template <class Record>
class Shape;
template <class Enum>
class Names;

}  // namespace kiv::toml
