// Enough for a header to declare that its types have a JSON form (see shape.h):
//
//   const json::Shape<Contact>& shape_of(json::For<Contact>);
#pragma once

namespace kiv::json {

class Value;
class Object;

// Selects the `shape_of` overload of T.
template <class T>
struct For {};

template <class T>
class Form;
template <class Record>
class Shape;
template <class Enum>
class Names;
template <class Variant>
class Tagged;
template <class Variant>
class Keyed;
template <class Variant>
class Untagged;
template <class T, class Wire>
class Via;

}  // namespace kiv::json
