/*
 * Checks the payload bound at its edge.
 */
#include "core/protocol/event_kinds.h"

#include <string>

#include <gtest/gtest.h>

namespace kiv::protocol {
namespace {

TEST(Payload, IsCutBeforeTheCharacterThatCrossesTheBound) {
  const std::string fits(max_payload_bytes, 'x');
  EXPECT_FALSE(bound_payload(fits).truncated);

  // 16383 bytes and then a character of three: only its first byte would fit, so all of it is left
  // out.
  const std::string crossing = fits.substr(1) + "日";
  EXPECT_TRUE(bound_payload(crossing).truncated);
  EXPECT_EQ(bound_payload(crossing).text.size(), max_payload_bytes - 1);
}

}  // namespace
}  // namespace kiv::protocol
