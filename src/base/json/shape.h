// Gives your own types a JSON form, for the functions of json.h.
//
// There is one way to do it: a function `shape_of(json::For<T>)` in T's namespace. Declare it
// beside T (fwd.h is enough for that) and define it in a .cpp file. T must be
// default-constructible.
//
// A record lists its fields once, in the order they are written:
//
//   const json::Shape<Contact>& shape_of(json::For<Contact>) {
//     static const json::Shape<Contact> shape{
//         json::required("id", &Contact::id).alias("name"),
//         json::optional("note", &Contact::note),
//         json::defaulted("seen_ms", &Contact::seen_ms),
//         json::omittable("key", &Contact::key, json::base64),  // A form for this field alone.
//     };
//     return shape;
//   }
//
//                when it is missing         it is written
//   required     "missing field `id`"       always
//   optional     none, and so is null       unless none
//   nullable     none, and so is null       always; none as null
//   defaulted    the member's initialiser   always
//   omittable    the member's initialiser   unless it equals that (empty, false, zero, ...)
//   flattened    the members of a record or a variant stand among this record's own. A map or a
//                json::Object, listed last, keeps every member that no field claimed.
//
// An enumeration lists its names (names.h), which serve outside JSON too:
//
//   static const json::Names<Mode> names{{Mode::open, "open"}, {Mode::closed, "closed"}};
//
// A std::variant is Tagged, Keyed or Untagged (variants.h):
//
//   static const json::Tagged<Subject> shape{"kind", {
//       json::when<Node>("node", {json::required("key", &Node::key)}),
//       json::when<Anyone>("anyone"),
//   }};
//
// Anything else goes by way of a type that has a form, be it a string, a json::Value or a record:
//
//   static const json::Via<EndpointId, std::string> shape{
//       [](const EndpointId& id) { return id.str(); },
//       [](std::string text) -> Result<EndpointId> { return EndpointId::parse(text); }};
#pragma once

#include "base/json/bytes.h"  // IWYU pragma: export
#include "base/json/json.h"   // IWYU pragma: export
