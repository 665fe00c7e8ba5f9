#include "halvern/api/VarInt.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace halvern::api {
namespace {

using Bytes = std::vector<std::uint8_t>;
using transport::NetDataReader;
using transport::NetDataWriter;

Bytes Written(const NetDataWriter& w) { return w.CopyData(); }

TEST(VarIntTest, VarUIntByteTable) {
  struct Case {
    std::uint32_t value;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {2097151, {0xFF, 0xFF, 0x7F}},
      {2097152, {0x80, 0x80, 0x80, 0x01}},
      {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
      {268435456, {0x80, 0x80, 0x80, 0x80, 0x01}},
      {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const Case& c : cases) {
    NetDataWriter w(true, 0);  // grows as it goes
    PutVarUInt(w, c.value);
    EXPECT_EQ(Written(w), c.bytes) << c.value;
    NetDataReader r(c.bytes);
    EXPECT_EQ(GetVarUInt(r), c.value);
    EXPECT_TRUE(r.EndOfData());
  }
}

TEST(VarIntTest, VarUShortByteTable) {
  struct Case {
    std::uint16_t value;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {65535, {0xFF, 0xFF, 0x03}},
  };
  for (const Case& c : cases) {
    NetDataWriter w(true, 0);
    PutVarUShort(w, c.value);
    EXPECT_EQ(Written(w), c.bytes) << c.value;
    NetDataReader r(c.bytes);
    EXPECT_EQ(GetVarUShort(r), c.value);
    EXPECT_TRUE(r.EndOfData());
  }
}

TEST(VarIntTest, MalformedInputIsRefusedAndLeavesThePosition) {
  struct Case {
    bool is_short;
    Bytes bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {true, {}, "The stream ends in the middle of a varint"},
      {true, {0x80}, "The stream ends in the middle of a varint"},
      {true, {0xFF, 0xFF}, "The stream ends in the middle of a varint"},
      {true, {0xFF, 0xFF, 0x80}, "A varint takes more than 3 bytes"},
      {true, {0xFF, 0xFF, 0x04}, "A varint's third byte is 0x04, which goes past 16 bits"},
      {true, {0x80, 0x80, 0x7F}, "A varint's third byte is 0x7F, which goes past 16 bits"},
      {false, {}, "The stream ends in the middle of a varint"},
      {false, {0xFF, 0xFF, 0xFF, 0xFF}, "The stream ends in the middle of a varint"},
      {false, {0xFF, 0xFF, 0xFF, 0xFF, 0x80}, "A varint takes more than 5 bytes"},
      {false, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, "A varint's fifth byte is 0x10, which goes past 32 bits"},
      {false, {0x80, 0x80, 0x80, 0x80, 0x7F}, "A varint's fifth byte is 0x7F, which goes past 32 bits"},
  };
  for (const Case& c : cases) {
    NetDataReader r(c.bytes);
    try {
      if (c.is_short) {
        GetVarUShort(r);
      } else {
        GetVarUInt(r);
      }
      ADD_FAILURE() << c.message;
    } catch (const InvalidDataException& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_EQ(r.Position(), 0);
  }
}

TEST(VarIntTest, ReadsStopAtTheEndOfTheMessageDataNotTheBuffer) {
  // The byte after the message's end would complete the varint; it must not be read.
  const Bytes buffer = {0x05, 0x80, 0x01};
  NetDataReader r(buffer.data(), 1, 2);
  EXPECT_THROW(GetVarUInt(r), InvalidDataException);
  NetDataReader whole(buffer.data(), 1, 3);
  EXPECT_EQ(GetVarUInt(whole), 128u);
}

}  // namespace
}  // namespace halvern::api
