/*
 * Checks how strings are replaced by small ids on the wire and what happens when that is not
 * possible. The codec takes no index argument: it uses the current one, which CurrentScope
 * installs, so writes and reads must happen while the scope lives. On the wire 0 means that an
 * inline string follows, and any other number is the id plus one. Problems are reported through
 * the log, which the tests capture, and not through exceptions on the read or write path.
 */
#include <gtest/gtest.h>

#include "halvern/logging/LogPipeline.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/InternedStrings.hpp"

using namespace halvern;
using namespace halvern::api::multiplayer;
using native::NativeString256;
using transport::NetDataReader;
using transport::NetDataWriter;
using Bytes = std::vector<std::uint8_t>;

namespace {
NativeString256 S(const char* text) { return NativeString256(text, false); }
}  // namespace

TEST(InternedStringsTest, IdsInlineFallbackAndFullTable) {
  EXPECT_THROW(ServerInternedStringIndex(-1, {}), ArgumentOutOfRangeException);
  logging::ScopedLogCapture logs;
  ServerInternedStringIndex index(2, logging::GetLogger("Halvern.Test.Interning"));
  ServerInternedStringIndex::CurrentScope scope(&index);
  NetDataWriter w;
  InternedStringCodec::Write(w, S("walk"));
  InternedStringCodec::Write(w, S("walk"));
  InternedStringCodec::Write(w, S("run"));
  InternedStringCodec::Write(w, S("idle"));  // table full: inline
  InternedStringCodec::Write(w, S("jump"));
  // The first string gets id 0 and is written as 1, its repeat reuses that id, and the second
  // string gets id 1, written as 2.
  EXPECT_EQ((Bytes(w.Data(), w.Data() + 3)), (Bytes{0x01, 0x01, 0x02}));
  // 0x00 marks an inline string, followed by the two-byte length 4 and the letters. The range ends
  // at byte 9, before the final letter.
  EXPECT_EQ((Bytes(w.Data() + 3, w.Data() + 9)), (Bytes{0x00, 0x04, 0x00, 'i', 'd', 'l'}));
  EXPECT_EQ(index.Count(), 2);
  const auto records = logs.Records();
  ASSERT_EQ(records.size(), 1u);  // logged once, for the first string that stayed inline
  EXPECT_EQ(records[0].level, logging::LogLevel::Error);
  EXPECT_EQ(
      records[0].message,
      "The interned string index is full at 2; \"\"idle\"\" and every later new string stay inline. A field "
      "marked [Interned] does not hold a closed set");

  // Reads inside the same scope, so ids resolve against the table just filled, and inline strings
  // mix with them without losing alignment.
  NetDataReader r(w);
  NativeString256 v;
  for (const char* expected : {"walk", "walk", "run", "idle", "jump"}) {
    InternedStringCodec::Read(r, v);
    EXPECT_EQ(v, S(expected));
  }
  EXPECT_TRUE(r.EndOfData());
}

TEST(InternedStringsTest, UnknownIdsReadEmptyAndTableMessage) {
  logging::ScopedLogCapture logs;
  ServerInternedStringIndex index(10, logging::GetLogger("Halvern.Test.Interning"));
  ServerInternedStringIndex::CurrentScope scope(&index);
  std::int32_t id;
  // Gives out ids 0 to 4, which makes 5 the first unknown id.
  for (const char* s : {"a", "b", "c", "d", "e"}) index.TryGetIdForWrite(S(s), id);
  NativeString256 value = S("x");
  // A failed lookup empties the value instead of leaving the old "x" in it. It also logs nothing:
  // the single record below is about id 6.
  EXPECT_FALSE(index.TryResolve(5, value));
  EXPECT_TRUE(value.IsEmpty());

  // 7 on the wire is id 6, beyond the five known ones.
  const Bytes unknown = {0x07};
  NetDataReader r{std::span<const std::uint8_t>(unknown)};
  InternedStringCodec::Read(r, value);
  EXPECT_TRUE(value.IsEmpty());
  NetDataReader again{std::span<const std::uint8_t>(unknown)};
  InternedStringCodec::Read(again, value);
  const auto records = logs.Records();
  ASSERT_EQ(records.size(), 1u);  // the second report of id 6 is silent
  EXPECT_EQ(records[0].level, logging::LogLevel::Warning);
  EXPECT_EQ(records[0].message,
            "Interned string 6 came from a client but was never given out; read as empty (5 known)");

  NetDataWriter w;
  index.Write(w, 2);
  // First id 2, count 3, then strings 2 to 4, each with a two-byte length. Starting at 5, the end
  // of the table, gives a valid message with count 0.
  EXPECT_EQ(w.CopyData(), (Bytes{0x02, 0x03, 1, 0, 'c', 1, 0, 'd', 1, 0, 'e'}));
  NetDataWriter none;
  index.Write(none, 5);
  EXPECT_EQ(none.CopyData(), (Bytes{0x05, 0x00}));
}

TEST(InternedStringsTest, ThreadWithoutIndexGoesInline) {
  // Also relies on the scopes of earlier tests in this process having put the current index back
  // to null.
  ASSERT_EQ(ServerInternedStringIndex::Current(), nullptr);
  NetDataWriter w;
  InternedStringCodec::Write(w, S("ab"));
  EXPECT_EQ(w.CopyData(), (Bytes{0x00, 0x02, 0x00, 'a', 'b'}));
  const Bytes id = {0x01};
  NetDataReader r{std::span<const std::uint8_t>(id)};
  NativeString256 v = S("x");
  // Without an index an id cannot be resolved, so the old value is replaced by an empty string.
  InternedStringCodec::Read(r, v);
  EXPECT_TRUE(v.IsEmpty());
}
