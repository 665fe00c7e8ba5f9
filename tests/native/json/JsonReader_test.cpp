/*
 * Checks a pull reader for strict JSON: each Read moves to the next token, and the getters read
 * the current one. Malformed text raises JsonException from Read, while a getter raises
 * InvalidOperationException for a token of the wrong kind and FormatException for a number that
 * does not fit. The Tokens helper drives a reader to the end, so a fault anywhere in the text
 * surfaces. Strings get the closest attention, since they are scanned in blocks and may be
 * returned as views into the input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvern/json/JsonException.hpp"
#include "halvern/json/JsonReader.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::json {
namespace {

// Reads the whole text; returns "Type@depth" per token.
std::vector<std::string> Tokens(std::string_view text) {
  JsonReader r(text);
  std::vector<std::string> out;
  // Read returns false once the text has ended properly. A fault leaves the loop as an exception,
  // so a partial list is never returned.
  while (r.Read())
    out.push_back(std::string(ToString(r.TokenType())) + "@" + std::to_string(r.CurrentDepth()));
  return out;
}

TEST(JsonReaderTest, TokensAndDepthsFollowTheNesting) {
  // The start and end tokens of a container report the depth outside it, and what lies between
  // them is one deeper. The outer object is at 0, its names and the array at 1, and the number at
  // 2.
  const std::vector<std::string> want = {"StartObject@0", "PropertyName@1", "StartArray@1", "Number@2",
                                         "StartObject@2", "PropertyName@3", "Null@3",       "EndObject@2",
                                         "EndArray@1",    "PropertyName@1", "String@1",     "EndObject@0"};
  EXPECT_EQ(Tokens(R"( {"a": [1, {"b": null}], "c": "x"} )"), want);
  EXPECT_EQ(Tokens("true"), std::vector<std::string>{"True@0"});
}

TEST(JsonReaderTest, MalformedInputIsAJsonException) {
  // Beyond broken structure and numbers, the list holds raw control bytes, unknown or short
  // escapes, surrogates without a partner, and bytes that are not UTF-8: a cut-off sequence, an
  // overlong form and an encoded surrogate.
  const char* bad[] = {
      "",
      " ",
      "{",
      "[1,]",
      R"({"a":1,})",
      "{,}",
      R"({"a" 1})",
      "[1 2]",
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "+1",
      "tru",
      "nul",
      "True",
      "NaN",
      "[1]x",
      "{} {}",
      "1 2",
      "/*c*/1",
      "[1]//c",
      "'a'",
      R"({a:1})",
      "\"\x01\"",
      R"("\x")",
      R"("\u12")",
      R"("\uDC00")",
      R"("\uD800")",
      R"("\uD800\u0041")",
      "\"\xC3\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"unclosed",
      "[1}",
      R"({"a":1])",
      "1x",
      "truex",
  };
  for (const char* text : bad) {
    EXPECT_THROW(Tokens(text), JsonException) << text;
  }
}

TEST(JsonReaderTest, ErrorTextsNeverCarryRawControlBytes) {
  // The offending bytes are an escape character, a bell after a line break, and a byte outside
  // ASCII.
  for (std::string_view text :
       {std::string_view("\x1b[31m"), std::string_view("[1]\n\x07"), std::string_view("[1 \x85]")}) {
    try {
      Tokens(text);
      ADD_FAILURE() << "accepted";
    } catch (const JsonException& e) {
      for (const char c : std::string_view(e.what())) {
        // Plain char may be signed, which would make a byte such as 0x85 negative and spoil the
        // comparison.
        const auto u = static_cast<unsigned char>(c);
        EXPECT_TRUE(u >= 0x20 && u < 0x7F) << e.what();
      }
    }
  }
}

TEST(JsonReaderTest, DepthIsLimited) {
  // 64 open brackets are the most allowed by default, giving 128 tokens with their ends; the 65th
  // throws.
  const std::string ok = std::string(64, '[') + std::string(64, ']');
  EXPECT_EQ(Tokens(ok).size(), 128u);
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  EXPECT_THROW(Tokens(deep), JsonException);
  // With a limit of 1 the outer bracket is accepted and the inner one throws.
  JsonReader shallow("[[1]]", JsonReaderOptions{1});
  EXPECT_TRUE(shallow.Read());
  EXPECT_THROW(shallow.Read(), JsonException);
}

TEST(JsonReaderTest, StringsResolveEscapes) {
  // A raw literal, so the reader itself sees the backslashes. The escaped surrogate pair must come
  // out as a single four-byte UTF-8 character.
  JsonReader r(R"(["a\"b\\c\/d\n\u00e9\uD83D\uDE00", "plain"])");
  ASSERT_TRUE(r.Read());
  ASSERT_TRUE(r.Read());
  EXPECT_TRUE(r.ValueIsEscaped());
  EXPECT_EQ(r.GetString(), "a\"b\\c/d\n\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_TRUE(r.ValueTextEquals("a\"b\\c/d\n\xC3\xA9\xF0\x9F\x98\x80"));
  ASSERT_TRUE(r.Read());
  EXPECT_FALSE(r.ValueIsEscaped());
  // The raw token of a string leaves out its quotes.
  EXPECT_EQ(r.RawToken(), "plain");
  EXPECT_THROW(r.GetInt32(), InvalidOperationException);
  EXPECT_THROW(r.GetBoolean(), InvalidOperationException);
}

TEST(JsonReaderTest, StringViewsPointIntoTheInputUnlessEscaped) {
  const std::string_view text = R"(["plain", "a\tb", "c\u0041"])";
  JsonReader r(text);
  ASSERT_TRUE(r.Read());
  ASSERT_TRUE(r.Read());
  const std::string_view plain = r.GetStringView();
  EXPECT_EQ(plain, "plain");
  // Two characters in, past the bracket and the quote. The view shares the input's memory, so the
  // input must outlive it.
  EXPECT_EQ(plain.data(), text.data() + 2);
  ASSERT_TRUE(r.Read());
  // The resolved text, with a real tab, does not occur in the input, so this view has to point
  // somewhere else.
  EXPECT_EQ(r.GetStringView(), "a\tb");
  ASSERT_TRUE(r.Read());
  EXPECT_EQ(r.GetStringView(), "cA");
  ASSERT_TRUE(r.Read());
  // The reader now stands on the closing bracket, which has no string value.
  EXPECT_THROW(r.GetStringView(), InvalidOperationException);
}

// Long strings are scanned in blocks: a byte that needs a look is found at
// every offset within and across them.
TEST(JsonReaderTest, LongStringsAreCheckedAtEveryOffset) {
  // The letters before and after always total 40, so only the position of the tested piece moves.
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string before(at, 'a');
    const std::string after(40 - at, 'b');
    auto quoted = [&](std::string_view middle) { return "\"" + before + std::string(middle) + after + "\""; };
    // The lead byte C3 is always followed by a b here, never by the continuation byte it needs.
    for (std::string_view bad : {std::string_view("\x01"), std::string_view("\x1F"), std::string_view("\xC3"),
                                 std::string_view("\xFF"), std::string_view("\\x")}) {
      EXPECT_THROW(Tokens(quoted(bad)), JsonException) << at;
    }
    EXPECT_THROW(Tokens("\"" + before), JsonException) << at;
    // These must be accepted at each offset: 7F is not a control byte JSON forbids, and a full
    // two-byte sequence is valid.
    for (const auto& [middle, value] : {std::pair<std::string_view, std::string_view>{"\x7F", "\x7F"},
                                        {"\xC3\xA9", "\xC3\xA9"},
                                        {"\\\"", "\""},
                                        {"\\u00e9", "\xC3\xA9"}}) {
      const std::string text = quoted(middle);
      JsonReader r(text);
      ASSERT_TRUE(r.Read()) << at;
      EXPECT_EQ(r.GetString(), before + std::string(value) + after) << at;
      EXPECT_FALSE(r.Read());
    }
    // The closing quote at every offset ends the token there.
    const std::string text = "[\"" + before + "\",1]";
    // Start of array, string, number and end of array: a missed closing quote would change the
    // count.
    EXPECT_EQ(Tokens(text).size(), 4u) << at;
  }
}

TEST(JsonReaderTest, IntegersAreStrict) {
  struct Case {
    std::string_view text;
    bool int32_ok;
    std::int32_t value;
  };
  // The written form decides, not the value: 3.0 and 1e2 are whole numbers but are refused for
  // their point or exponent. The smallest value is spelled as a subtraction because 2147483648
  // alone does not fit an int.
  const Case cases[] = {
      {"0", true, 0},
      {"-1", true, -1},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0},
      {"3.5", false, 0},
      {"3.0", false, 0},
      {"1e2", false, 0},
      {"3E0", false, 0},
      {"-0", true, 0},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    ASSERT_TRUE(r.Read());
    // Starts at 7, which no case expects, so a successful call that failed to store its result
    // would show.
    std::int32_t v = 7;
    EXPECT_EQ(r.TryGetInt32(v), c.int32_ok) << c.text;
    if (c.int32_ok) {
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(r.GetInt32(), c.value);
    } else {
      EXPECT_THROW(r.GetInt32(), FormatException) << c.text;
    }
  }
  JsonReader big("9223372036854775807");
  ASSERT_TRUE(big.Read());
  EXPECT_EQ(big.GetInt64(), 9223372036854775807LL);
  EXPECT_THROW(big.GetByte(), FormatException);
  // This is valid JSON, so Read succeeds. It exceeds the range of a double, and the getter must
  // throw rather than return infinity.
  JsonReader huge("1e400");
  ASSERT_TRUE(huge.Read());
  EXPECT_THROW(huge.GetDouble(), FormatException);
  // A quoted number is still a string, so the error is about the kind of token and not its format.
  JsonReader text(R"("3")");
  ASSERT_TRUE(text.Read());
  EXPECT_THROW(text.GetInt32(), InvalidOperationException);
}

TEST(JsonReaderTest, SkipPassesOverAWholeValue) {
  JsonReader r(R"({"skip": {"x": [1, {"y": 2}]}, "next": true})");
  ASSERT_TRUE(r.Read());
  ASSERT_TRUE(r.Read());
  // Called on a property name, Skip passes over the name's whole value and stops on its last
  // token, here the closing brace of the nested object. The next Read then gives the following
  // name.
  r.Skip();
  EXPECT_EQ(r.TokenType(), JsonTokenType::EndObject);
  EXPECT_EQ(r.CurrentDepth(), 1);
  ASSERT_TRUE(r.Read());
  EXPECT_TRUE(r.ValueTextEquals("next"));
  ASSERT_TRUE(r.Read());
  EXPECT_TRUE(r.GetBoolean());
  ASSERT_TRUE(r.Read());
  EXPECT_FALSE(r.Read());
}

}  // namespace
}  // namespace halvern::json
