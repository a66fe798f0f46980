// Checked names for tests: "bob"_id, "cli@host"_perch, "home"_subnet, node_id('a').
#pragma once

#include <ostream>

#include "core/protocol/ids.h"

namespace kiv {

inline EndpointId operator""_id(const char* text, std::size_t size) {
  return EndpointId::parse({text, size}).value();
}

inline PerchName operator""_perch(const char* text, std::size_t size) {
  return PerchName::parse({text, size}).value();
}

inline SubnetName operator""_subnet(const char* text, std::size_t size) {
  return SubnetName::parse({text, size}).value();
}

namespace protocol {

// A failed expectation shows the text.
inline std::ostream& operator<<(std::ostream& out, const Name& name) { return out << name.str(); }

namespace testing {

// One hexadecimal digit, 64 times.
inline NodeId node_id(char digit) { return NodeId::parse(std::string(64, digit)).value(); }

}  // namespace testing
}  // namespace protocol
}  // namespace kiv
