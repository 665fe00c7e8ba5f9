/*
 * Pins the JSON save writer and reader from both sides: first the exact text the writer yields and
 * the calls it refuses, then how the reader moves through frames and which errors it raises.
 * Inside an object the writer wants a name before a value; the reader is placed on a member with
 * Name or TryName and then read by type. The last test joins the two and feeds the writer's bytes
 * to the reader.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "halvern/native/Errors.hpp"
#include "halvern/replication/Saves.hpp"

using namespace halvern;
using namespace halvern::api::saves;

TEST(JsonSaveWriterTest, IndentationNumbersAndRefusals) {
  JsonSaveWriter empty(true);
  EXPECT_TRUE(empty.ToBytes().empty());

  JsonSaveWriter w(true);
  w.BeginObject();
  w.Name("a"), w.WriteInt64(-1);
  // 0.1f must print as 0.1, the shortest text that gives back the same float; widened to double it
  // would show as 0.10000000149011612.
  w.Name("b"), w.BeginArray(), w.WriteSingle(0.1f), w.WriteNull(), w.EndArray();
  w.Name("c"), w.BeginArray(), w.EndArray();
  w.Name("d"), w.WriteString("<é>");
  w.EndObject();
  EXPECT_EQ(w.Text(),
            "{\n  \"a\": -1,\n  \"b\": [\n    0.1,\n    null\n  ],\n  \"c\": [],\n  \"d\": "
            "\"\\u003C\\u00E9\\u003E\"\n}");

  JsonSaveWriter bad(false);
  bad.BeginObject();
  EXPECT_THROW(bad.WriteInt64(1), InvalidOperationException);  // value without a name
  bad.Name("x");
  EXPECT_THROW(bad.EndObject(), InvalidOperationException);  // name without a value
  // The error type differs from that of a misplaced value: the number itself is refused, as JSON
  // has no form for NaN or infinity.
  EXPECT_THROW(bad.WriteSingle(std::nanf("")), ArgumentException);
  EXPECT_THROW(bad.WriteDouble(std::numeric_limits<double>::infinity()), ArgumentException);
}

TEST(JsonSaveReaderTest, FramesNamesAndTypedReads) {
  JsonSaveReader r(
      std::string_view(R"({"a":1,"a":2,"s":"t","n":null,"arr":[],"f":1.0,"e":1e2,"big":256,"neg":-1})"));
  r.BeginObject();
  r.Name("a");
  EXPECT_EQ(r.ReadInt32(), 2);  // the last occurrence wins
  EXPECT_FALSE(r.TryName("missing"));
  EXPECT_EQ(r.ReadInt32(), 2);  // the current value stayed
  EXPECT_THROW(r.Name("missing"), KeyNotFoundException);
  r.Name("s");
  EXPECT_EQ(r.ReadString(), "t");
  EXPECT_THROW(r.ReadInt32(), InvalidOperationException);
  r.Name("n");
  EXPECT_EQ(r.ReadString(), "");
  // 1.0 and 1e2 are whole in value, but an integer read goes by the spelling and refuses a
  // fraction or an exponent.
  r.Name("f");
  EXPECT_THROW(r.ReadInt32(), FormatException);
  r.Name("e");
  EXPECT_THROW(r.ReadInt32(), FormatException);
  r.Name("big");
  // 256 is one above a byte's limit. The failed read leaves the value current, so the wider read
  // succeeds on it.
  EXPECT_THROW(r.ReadByte(), FormatException);
  EXPECT_EQ(r.ReadUInt16(), 256);
  r.Name("neg");
  EXPECT_THROW(r.ReadUInt32(), FormatException);
  r.Name("a");
  EXPECT_THROW(r.ReadString(), InvalidOperationException);
  r.Name("arr");
  r.BeginArray();
  EXPECT_FALSE(r.HasMoreElements());
  EXPECT_FALSE(r.HasMoreElements());
  EXPECT_THROW(r.TryName("a"), InvalidOperationException);  // innermost frame is an array
  r.EndObject();                                            // pops whatever is innermost
  // Two frames were opened, the root object and the array, so this call empties the stack and the
  // next has nothing to pop.
  r.EndObject();
  EXPECT_THROW(r.EndObject(), InvalidOperationException);
}

TEST(JsonSaveReaderTest, RefusesNonStandardInputAsASyntaxError) {
  // A syntax error is its own kind, never a number-format error: a load tries
  // the next source after it but stops at a number-format error.
  for (std::string text :
       {std::string("[1,]"), std::string("/*c*/1"), std::string(65, '[') + std::string(65, ']'),
        std::string(R"({"Entities":[{"Id":"ab)"), std::string(""), std::string("{} {}")}) {
    SCOPED_TRACE(text);
    try {
      JsonSaveReader reader{std::string_view(text)};
      ADD_FAILURE() << "parsed";
    } catch (const JsonSyntaxException&) {
    } catch (const FormatException&) {
      ADD_FAILURE() << "reported as a number-format error";
    }
  }
  // 64 nested arrays still parse; the 65 in the list above are one too many.
  EXPECT_NO_THROW(JsonSaveReader(std::string(64, '[') + std::string(64, ']')));
}

TEST(JsonSaveRoundTripTest, IndentedAndCompactReadAlike) {
  for (bool indented : {false, true}) {
    JsonSaveWriter w(indented);
    w.BeginObject();
    w.Name("x"), w.WriteSingle(3.25f);
    w.Name("list"), w.BeginArray();
    for (int i = 0; i < 3; ++i)
      w.BeginObject(), w.Name("k"), w.WriteUInt64(static_cast<std::uint64_t>(i)), w.EndObject();
    w.EndArray();
    w.EndObject();
    const auto bytes = w.ToBytes();
    JsonSaveReader r{std::span<const std::uint8_t>(bytes)};
    r.BeginObject();
    r.Name("x");
    EXPECT_EQ(r.ReadSingle(), 3.25f);
    r.Name("list");
    r.BeginArray();
    int n = 0;
    while (r.HasMoreElements()) {
      r.BeginObject();
      r.Name("k");
      // n is both expected value and counter, so the elements must come as 0, 1, 2.
      EXPECT_EQ(r.ReadInt32(), n++);
      r.EndObject();
    }
    r.EndArray();
    EXPECT_EQ(n, 3);
  }
}
