/*
 * Checks the byte layout and limits of the message writer and reader. The writer tests compare its
 * capacity, length and raw bytes after each kind of write, and the reader tests give it short or
 * false lengths and expect a throw before it passes the end.
 */
#include <gtest/gtest.h>

#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"

namespace halvern::transport {
namespace {

TEST(NetDataWriterTest, GrowsToLargerOfNeededAndDouble) {
  NetDataWriter w(true, 4);
  w.Put(std::uint32_t{1});
  EXPECT_EQ(w.Capacity(), 4);
  // Five bytes are needed and doubling gives 8, so 8 wins; below, 105 are needed and doubling
  // gives only 16, so 105 wins.
  w.Put(std::uint8_t{2});
  EXPECT_EQ(w.Capacity(), 8);
  std::vector<std::uint8_t> big(100, 7);
  w.Put(std::span<const std::uint8_t>(big));
  EXPECT_EQ(w.Capacity(), 105);
  EXPECT_EQ(w.Length(), 105);
}

TEST(NetDataWriterTest, FixedWriterRefusesOverflowAndWritesNothing) {
  NetDataWriter w(false, 3);
  w.Put(std::uint16_t{0x0102});
  EXPECT_THROW(w.Put(std::uint16_t{1}), IndexOutOfRangeException);
  EXPECT_EQ(w.Length(), 2);
  EXPECT_THROW(w.PutBytes("x", -1), ArgumentOutOfRangeException);
}

TEST(NetDataWriterTest, LengthBackPatchingKeepsBytes) {
  NetDataWriter w;
  w.Put(std::uint32_t{0xAABBCCDD});
  w.Put(std::uint8_t{9});
  // Moving back to 1 makes the next write replace 0xCC, the second little-endian byte;
  // SetLength(5) then takes the untouched tail back in.
  w.SetLength(1);
  w.Put(std::uint8_t{0x11});
  w.SetLength(5);
  auto bytes = w.CopyData();
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xDD, 0x11, 0xBB, 0xAA, 9}));
}

TEST(NetDataWriterTest, StringFormIsCountPlusOneThenUtf8) {
  NetDataWriter w;
  w.Put(std::string_view("hé"));
  w.Put(std::string_view(""));
  EXPECT_EQ(w.CopyData(), (std::vector<std::uint8_t>{4, 0, 'h', 0xC3, 0xA9, 0, 0}));
  NetDataReader r(w);
  EXPECT_EQ(r.GetString(), "hé");
  EXPECT_EQ(r.GetString(), "");
  EXPECT_TRUE(r.EndOfData());
}

TEST(NetDataReaderTest, ReadsAreBoundedByMessageDataNotTheBuffer) {
  std::vector<std::uint8_t> buffer{1, 2, 3, 4, 5, 6, 7, 8};
  // The last argument is an end offset, not a count.
  NetDataReader r(buffer.data(), 1, 4);  // message is bytes 1..3
  EXPECT_THROW(r.GetUInt(), ArgumentException);
  EXPECT_EQ(r.Position(), 1);
  EXPECT_EQ(r.GetUShort(), 0x0302);
  EXPECT_EQ(r.GetByte(), 4);
  EXPECT_THROW(r.GetByte(), IndexOutOfRangeException);
  EXPECT_THROW(r.GetUShort(), ArgumentOutOfRangeException);
}

TEST(NetDataReaderTest, HostileCountsDoNotOverread) {
  std::vector<std::uint8_t> data{0xFF, 0xFF, 1};
  NetDataReader r(data);
  EXPECT_THROW(r.GetStringArray(), Exception);
  EXPECT_EQ(r.Position(), 0);
  EXPECT_THROW(r.GetArray<std::uint32_t>(), ArgumentException);
  EXPECT_THROW(r.GetString(), ArgumentException);
}

}  // namespace
}  // namespace halvern::transport
