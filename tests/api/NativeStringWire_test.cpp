/*
 * Fixes the byte form of native strings: one length byte, one form byte, then the text. Form 0
 * carries UTF-8, form 1 raw UTF-16, and form 2 ASCII UTF-16 at one byte per character. The tests
 * check the written bytes, the round trip, and the message and reader position after each refused
 * input.
 */
#include <gtest/gtest.h>

#include <vector>

#include "halvern/api/NetSerializationExtensions.hpp"

namespace halvern::api {
namespace {

using Bytes = std::vector<std::uint8_t>;
using native::NativeString256;
using native::NativeString64;
using transport::NetDataReader;
using transport::NetDataWriter;

// A template, so that both string sizes go through the Serialize overload for their type.
template <class S>
Bytes WireOf(const S& s) {
  NetDataWriter w;
  Serialize(s, w);
  return w.CopyData();
}

TEST(NativeStringWireTest, WriteForms) {
  struct Case {
    NativeString256 value;
    Bytes bytes;
  };
  // The length counts payload bytes, so U+00E9 in form 1 has length 2 with the low byte first.
  // Empty strings still carry their encoding: {0, 2} is wide and {0, 0} is UTF-8.
  const std::vector<Case> cases = {
      // ASCII UTF-16 goes one byte per character.
      {NativeString256("Ald", true), {3, 2, 'A', 'l', 'd'}},
      {NativeString256("", true), {0, 2}},
      // UTF-8 keeps its bytes.
      {NativeString256("Ald", false), {3, 0, 'A', 'l', 'd'}},
      {NativeString256(), {0, 0}},
      // Non-ASCII UTF-16 keeps its raw bytes.
      {NativeString256("\xC3\xA9", true), {2, 1, 0xE9, 0x00}},
      {NativeString256("a\xC4\x80", true), {4, 1, 'a', 0, 0x00, 0x01}},  // U+0100: high byte set
  };
  for (const Case& c : cases) EXPECT_EQ(WireOf(c.value), c.bytes) << c.value.ToManaged();
}

TEST(NativeStringWireTest, RoundTripsWidenTheOneByteFormBackToUtf16) {
  for (bool wide : {true, false}) {
    // Empty, ASCII, a two-byte letter, and a character that needs a surrogate pair in UTF-16.
    for (const char* text : {"", "Seyda Neen", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80"}) {
      NativeString256 value(text, wide);
      Bytes bytes = WireOf(value);
      NetDataReader r(bytes);
      NativeString256 back = DeserializeNativeString256(r);
      EXPECT_EQ(back, value) << text << " wide=" << wide;
      EXPECT_EQ(back.IsWide(), wide);
      EXPECT_EQ(back.ToManaged(), text);
      EXPECT_TRUE(r.EndOfData());
    }
  }
  // The longest ASCII UTF-16 strings fit both capacities.
  NativeString64 full64(std::string(31, 'q'), true);
  Bytes bytes = WireOf(full64);
  // 31 characters fill the 62 bytes of a NativeString64, but on the wire they take 31 bytes plus
  // the two of the header.
  EXPECT_EQ(bytes.size(), 33u);
  NetDataReader r(bytes);
  EXPECT_EQ(DeserializeNativeString64(r), full64);
}

TEST(NativeStringWireTest, ReadErrors) {
  struct Case {
    bool is64;
    Bytes bytes;
    std::string message;
    int position_after;
  };
  // In form 2 the limit applies to the widened size: a length of 128 means 256 bytes, over the
  // capacity of 254. An incomplete header consumes nothing and leaves the position at 0; the later
  // errors leave it at 2, just behind the header.
  const std::vector<Case> cases = {
      {false, {}, "The stream ends before a NativeString256's length and form", 0},
      {false, {1}, "The stream ends before a NativeString256's length and form", 0},
      {false, {1, 3, 'a'}, "Unknown NativeString256 form 3", 2},
      {false, {255, 0}, "A NativeString256 of 255 bytes exceeds its capacity of 254", 2},
      {false, {128, 2}, "A NativeString256 of 256 bytes exceeds its capacity of 254", 2},
      {true, {63, 1}, "A NativeString64 of 63 bytes exceeds its capacity of 62", 2},
      {true, {32, 2}, "A NativeString64 of 64 bytes exceeds its capacity of 62", 2},
      {true, {4, 0, 'a', 'b'}, "The stream ends inside a NativeString64: it needs 4 bytes and has 2", 2},
      {true, {0}, "The stream ends before a NativeString64's length and form", 0},
  };
  for (const Case& c : cases) {
    NetDataReader r(c.bytes);
    try {
      if (c.is64) {
        DeserializeNativeString64(r);
      } else {
        DeserializeNativeString256(r);
      }
      // Reached only when the read did not throw.
      ADD_FAILURE() << c.message;
    } catch (const InvalidOperationException& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_EQ(r.Position(), c.position_after) << c.message;
  }
}

TEST(NativeStringWireTest, ReadIsBoundedByTheMessageData) {
  const Bytes buffer = {2, 0, 'o', 'k'};
  // The buffer holds a complete string, but the reader is given three of its four bytes and must
  // not look past them.
  NetDataReader r(buffer.data(), 0, 3);  // the message ends before the last byte
  EXPECT_THROW(DeserializeNativeString256(r), InvalidOperationException);
}

}  // namespace
}  // namespace halvern::api
