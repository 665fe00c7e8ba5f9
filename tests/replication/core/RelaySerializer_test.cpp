/*
 * Pins down the byte format of the relay's self-describing values and the rules for registering
 * types. A value goes out as a two-byte length, a one-byte type code and a payload, and the reader
 * picks the decoder by that code. Codes are handed out downwards from 255 in the order of
 * registration, so that order is part of the format and both ends must share it. The remaining
 * tests cover the edges: null, enums, nested and repeated keys, unknown types, values that are too
 * long and input that is cut off.
 */
#include "halvern/replication/RelaySerializer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "halvern/api/PlayerId.hpp"
#include "halvern/replication/DefaultRelaySerializerRegistration.hpp"
#include "halvern/replication/Vectors.hpp"

namespace halvern::api::multiplayer {
namespace {

using transport::NetDataReader;
using transport::NetDataWriter;
using Bytes = std::vector<std::uint8_t>;

// The members depend on each other in declaration order: the list points at the registration, and
// the serializer is built from the list. Reordering them would hand the serializer members that
// are not yet constructed.
struct Fixture {
  DefaultRelaySerializerRegistration registration;
  IRelaySerializerRegistration* list[1] = {&registration};
  RelaySerializer serializer{list};

  Bytes Write(const RelayValue& value) {
    NetDataWriter writer;
    serializer.SerializeObject(writer, value);
    return writer.CopyData();
  }
  RelayValue Read(const Bytes& bytes) {
    NetDataReader reader{std::span<const std::uint8_t>(bytes)};
    RelayValue value = serializer.DeserializeObject(reader);
    // A value must use up its bytes exactly, so leftover input fails each test that reads through
    // here.
    EXPECT_EQ(reader.AvailableBytes(), 0);
    return value;
  }
};

// The fixed underlying type decides which code the enum travels under.
enum class Colour : std::int32_t { Red = 1, Blue = 7 };

struct Case {
  const char* name;
  RelayValue value;
  Bytes bytes;
};

// The entry encodes as a complete value for the key, 04 00 F6 02 00 'a', followed by one for the
// value, 05 00 FA 01 00 00 00.
RelayDictionary OneEntry() {
  RelayDictionary d;
  d.Add(RelayValue::From(std::string("a")), RelayValue::From(std::int32_t{1}));
  return d;
}

TEST(RelaySerializer, EveryBuiltInTypeCodeIsByteExact) {
  // The leading little-endian length counts the code and the payload but not itself: an int32 has
  // 1 + 4 = 5. Arrays and dictionaries start their payload with a two-byte count, so the
  // dictionary has 1 + 2 + 6 + 7 = 16, or 0x10. Strings store their byte length plus one, and 0
  // when empty: "hi" has 3. A changed code here means that the registration order has changed.
  const Case cases[] = {
      {"dictionary",
       RelayValue::From(OneEntry()),
       {0x10, 0x00, 0xFF, 0x01, 0x00, 0x04, 0x00, 0xF6, 0x02, 0x00, 'a', 0x05, 0x00, 0xFA, 0x01, 0x00, 0x00,
        0x00}},
      {"player id", RelayValue::From(PlayerId(300)), {0x03, 0x00, 0xFE, 0xAC, 0x02}},
      {"byte", RelayValue::From(std::uint8_t{0x7F}), {0x02, 0x00, 0xFD, 0x7F}},
      {"int16", RelayValue::From(std::int16_t{-2}), {0x03, 0x00, 0xFC, 0xFE, 0xFF}},
      {"uint16", RelayValue::From(std::uint16_t{0x1234}), {0x03, 0x00, 0xFB, 0x34, 0x12}},
      {"int32", RelayValue::From(std::int32_t{5}), {0x05, 0x00, 0xFA, 0x05, 0x00, 0x00, 0x00}},
      {"int64",
       RelayValue::From(std::int64_t{-1}),
       {0x09, 0x00, 0xF9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"float", RelayValue::From(1.0f), {0x05, 0x00, 0xF8, 0x00, 0x00, 0x80, 0x3F}},
      {"double", RelayValue::From(2.0), {0x09, 0x00, 0xF7, 0, 0, 0, 0, 0, 0, 0x00, 0x40}},
      {"string", RelayValue::From(std::string("hi")), {0x05, 0x00, 0xF6, 0x03, 0x00, 'h', 'i'}},
      {"empty string", RelayValue::From(std::string()), {0x03, 0x00, 0xF6, 0x00, 0x00}},
      {"bool", RelayValue::From(true), {0x02, 0x00, 0xF5, 0x01}},
      {"byte array", RelayValue::From(Bytes{1, 2}), {0x05, 0x00, 0xF4, 0x02, 0x00, 0x01, 0x02}},
      {"int32 array",
       RelayValue::From(std::vector<std::int32_t>{-1}),
       {0x07, 0x00, 0xF3, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"vector3",
       RelayValue::From(numerics::Vector3{1, 0, -2}),
       {0x0D, 0x00, 0xF2, 0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0xC0}},
      {"vector2",
       RelayValue::From(numerics::Vector2{0, 1}),
       {0x09, 0x00, 0xF1, 0, 0, 0, 0, 0, 0, 0x80, 0x3F}},
      {"vector4",
       RelayValue::From(numerics::Vector4{0, 0, 0, 1}),
       {0x11, 0x00, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x3F}},
      {"bool array",
       RelayValue::From(std::vector<bool>{true, false}),
       {0x05, 0x00, 0xEF, 0x02, 0x00, 0x01, 0x00}},
      {"int16 array",
       RelayValue::From(std::vector<std::int16_t>{-2}),
       {0x05, 0x00, 0xEE, 0x01, 0x00, 0xFE, 0xFF}},
      {"uint16 array",
       RelayValue::From(std::vector<std::uint16_t>{1, 2}),
       {0x07, 0x00, 0xED, 0x02, 0x00, 0x01, 0x00, 0x02, 0x00}},
      {"uint32 array",
       RelayValue::From(std::vector<std::uint32_t>{0xA1B2C3D4}),
       {0x07, 0x00, 0xEC, 0x01, 0x00, 0xD4, 0xC3, 0xB2, 0xA1}},
      {"int64 array",
       RelayValue::From(std::vector<std::int64_t>{2}),
       {0x0B, 0x00, 0xEB, 0x01, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0}},
      {"uint64 array",
       RelayValue::From(std::vector<std::uint64_t>{0x8000000000000000ull}),
       {0x0B, 0x00, 0xEA, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"float array", RelayValue::From(std::vector<float>{}), {0x03, 0x00, 0xE9, 0x00, 0x00}},
      {"double array",
       RelayValue::From(std::vector<double>{1.0}),
       {0x0B, 0x00, 0xE8, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"string array",
       RelayValue::From(std::vector<std::string>{"a", ""}),
       {0x08, 0x00, 0xE7, 0x02, 0x00, 0x02, 0x00, 'a', 0x00, 0x00}},
  };
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.Write(c.value), c.bytes);
    // Decodes the expected bytes rather than the written ones, so a mistake shared by writer and
    // reader cannot cancel out.
    RelayValue back = f.Read(c.bytes);
    EXPECT_EQ(back.Type(), c.value.Type());
    EXPECT_TRUE(back == c.value);
  }
}

TEST(RelaySerializer, NullIsTwoZeroBytesAndReadsBackAsNull) {
  Fixture f;
  // Null is a length of 0 with no type code behind it, which no other value can produce, since a
  // code alone already makes the length 1.
  EXPECT_EQ(f.Write(RelayValue()), (Bytes{0x00, 0x00}));
  EXPECT_TRUE(f.Read(Bytes{0x00, 0x00}).IsNull());
}

TEST(RelaySerializer, BoolPayloadOtherThanOneReadsFalse) {
  Fixture f;
  RelayValue v = f.Read(Bytes{0x02, 0x00, 0xF5, 0x02});
  ASSERT_TRUE(v.Is<bool>());
  EXPECT_FALSE(v.As<bool>());
}

TEST(RelaySerializer, EnumTravelsAsItsUnderlyingTypeAndComesBackAsIt) {
  Fixture f;
  // The code is that of int32, so the enum type is lost on the way and a receiver has to cast the
  // 7 back itself.
  const Bytes bytes = f.Write(RelayValue::From(Colour::Blue));
  EXPECT_EQ(bytes, (Bytes{0x05, 0x00, 0xFA, 0x07, 0x00, 0x00, 0x00}));
  RelayValue back = f.Read(bytes);
  ASSERT_TRUE(back.Is<std::int32_t>());
  EXPECT_EQ(back.As<std::int32_t>(), 7);
}

TEST(RelaySerializer, RefusesUnregisteredTypesAndCodesWritingNothing) {
  Fixture f;
  NetDataWriter writer;
  // A marker byte already in the writer. A length of 1 after the failure shows that neither a
  // length field nor a code was left behind.
  writer.Put(std::uint8_t{0xAA});
  try {
    f.serializer.SerializeObject(writer, RelayValue::From(std::uint32_t{1}));
    FAIL() << "no error";
  } catch (const ArgumentException& e) {
    EXPECT_EQ(e.BareMessage(), "Type unsigned int is not registered");
  }
  EXPECT_EQ(writer.Length(), 1);
  // The unsigned 32-bit array has a code even though the scalar has none.
  EXPECT_EQ(f.Write(RelayValue::From(std::vector<std::uint32_t>{}))[2], 236);

  try {
    // Length 1 and code 16 with no payload: the frame is well formed, so it is the lookup of the
    // code that fails.
    f.Read(Bytes{0x01, 0x00, 0x10});
    FAIL() << "no error";
  } catch (const ArgumentException& e) {
    EXPECT_EQ(e.BareMessage(), "Type code 16 is not registered");
  }
}

TEST(RelaySerializer, CodesCountDownAndDuplicatesAreRefused) {
  Fixture f;
  EXPECT_EQ(f.serializer.CodeOf(typeid(RelayDictionary)), 255);
  // Codes 255 down to 231 are the 25 built-in types, which makes 230 the next free one.
  EXPECT_EQ(f.serializer.CodeOf(typeid(std::vector<std::string>)), 231);
  auto noop_write = [](NetDataWriter&, const RelayValue&) {};
  auto noop_read = [](NetDataReader&) { return RelayValue(); };
  struct Custom {};
  EXPECT_EQ(f.serializer.RegisterType<Custom>(noop_write, noop_read), 230);
  try {
    f.serializer.RegisterType<std::int32_t>(noop_write, noop_read);
    FAIL() << "no error";
  } catch (const ArgumentException& e) {
    EXPECT_EQ(e.BareMessage(), "Type int is already registered");
  }
  // The earlier registration stays.
  EXPECT_EQ(f.Write(RelayValue::From(std::int32_t{5}))[2], 250);
}

TEST(RelaySerializer, StopsAfterTwoHundredFiftySixTypes) {
  // Built without any registration, so all 256 codes are free.
  RelaySerializer serializer;
  auto noop_write = [](NetDataWriter&, const RelayValue&) {};
  auto noop_read = [](NetDataReader&) { return RelayValue(); };
  // Distinct run-time types without declaring 257 of them.
  auto register_n = [&]<std::size_t... I>(std::index_sequence<I...>) {
    (serializer.RegisterType<std::integral_constant<std::size_t, I>>(noop_write, noop_read), ...);
  };
  register_n(std::make_index_sequence<256>{});
  EXPECT_EQ(serializer.CodeOf(typeid(std::integral_constant<std::size_t, 255>)), 0);
  using Extra = std::integral_constant<std::size_t, 256>;
  // One more type must throw. If the counter wrapped instead, it would reuse code 255 and payloads
  // would become ambiguous.
  EXPECT_THROW(serializer.RegisterType<Extra>(noop_write, noop_read), InvalidOperationException);
}

TEST(RelaySerializer, NestedDictionaryRoundTripsInInsertionOrder) {
  Fixture f;
  RelayDictionary inner;
  // A null is allowed as a dictionary value and takes its usual two zero bytes inside the payload.
  inner.Add(RelayValue::From(std::int32_t{2}), RelayValue());
  RelayDictionary outer;
  // "z" goes in before "a", so a dictionary that sorted its keys would fail the check on the first
  // entry.
  outer.Add(RelayValue::From(std::string("z")), RelayValue::From(inner));
  outer.Add(RelayValue::From(std::string("a")), RelayValue::From(PlayerId(1)));
  const Bytes bytes = f.Write(RelayValue::From(outer));
  RelayValue back = f.Read(bytes);
  ASSERT_TRUE(back.Is<RelayDictionary>());
  const auto& d = back.As<RelayDictionary>();
  ASSERT_EQ(d.Count(), 2u);
  EXPECT_EQ(d.begin()->first.As<std::string>(), "z");
  EXPECT_TRUE(d.begin()->second == RelayValue::From(inner));
  EXPECT_TRUE(*d.Find(RelayValue::From(std::string("a"))) == RelayValue::From(PlayerId(1)));
}

TEST(RelaySerializer, RepeatedDictionaryKeyFailsOnRead) {
  Fixture f;
  // Count 2, both keys the byte 1.
  const Bytes bytes = {0x0F, 0x00, 0xFF, 0x02, 0x00, 0x02, 0x00, 0xFD, 0x01,
                       0x00, 0x00, 0x02, 0x00, 0xFD, 0x01, 0x00, 0x00};
  // Lengths and count are consistent (1 + 2 + 2 * 6 = 15, or 0x0F), so only the second key can
  // cause the failure.
  NetDataReader reader{std::span<const std::uint8_t>(bytes)};
  EXPECT_THROW(f.serializer.DeserializeObject(reader), ArgumentException);
}

TEST(RelaySerializer, ValueLongerThanTheLengthFieldIsRefusedNotWrapped) {
  Fixture f;
  NetDataWriter writer;
  writer.Put(std::uint8_t{0xAA});
  // The length would be 1 + 2 + 65533 = 65536, one more than two bytes can hold. Wrapped, it would
  // read as 0, which means null.
  EXPECT_THROW(f.serializer.SerializeObject(writer, RelayValue::From(Bytes(65533))), ArgumentException);
  EXPECT_EQ(writer.Length(), 1);
  // The largest that fits: code, count and 65532 bytes.
  EXPECT_EQ(f.Write(RelayValue::From(Bytes(65532))).size(), 2u + 65535u);
}

TEST(RelaySerializer, TruncatedPayloadFailsInTheReader) {
  Fixture f;
  // The length promises a code and four payload bytes, but only one of the four is there.
  const Bytes bytes = {0x05, 0x00, 0xFA, 0x05};
  NetDataReader reader{std::span<const std::uint8_t>(bytes)};
  EXPECT_ANY_THROW(f.serializer.DeserializeObject(reader));
}

}  // namespace
}  // namespace halvern::api::multiplayer
