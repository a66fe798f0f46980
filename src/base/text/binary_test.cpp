/*
 * Writes one record with ByteWriter, compares its bytes in hex, and reads it back in the same
 * order with ByteReader.
 */
#include "base/text/binary.h"

#include <gtest/gtest.h>

#include "base/text/encoding.h"

namespace kiv::text {
namespace {

TEST(Binary, WritesAndReadsBigEndian) {
  const std::string bytes =
      ByteWriter().u8(0xfe).u16(0x8002).u32(0x80000003).u64(0x8000000000000104).field("ab").take();
  EXPECT_EQ(hex_encode(bytes), "fe8002800000038000000000000104000000026162");

  ByteReader reader(bytes);
  EXPECT_EQ(reader.u8().value(), 0xfe);
  EXPECT_EQ(reader.u16().value(), 0x8002);
  EXPECT_EQ(reader.u32().value(), 0x80000003);
  EXPECT_EQ(reader.u64().value(), 0x8000000000000104);
  // Both failing reads run on copies, so `reader` stays before the field. Six bytes are left
  // there, four of length and two of content, so asking for 7 runs past the end.
  EXPECT_EQ(ByteReader(reader).field(1).error().text, "field length out of range");
  EXPECT_EQ(ByteReader(reader).array<7>().error().text, "frame truncated");
  EXPECT_EQ(reader.field(2).value(), "ab");
  EXPECT_TRUE(reader.at_end());
}

}  // namespace
}  // namespace kiv::text
