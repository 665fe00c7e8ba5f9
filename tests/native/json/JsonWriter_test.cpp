/*
 * Pins the exact text the JSON writer produces, and the calls it refuses, by comparing whole
 * output strings. The escaping tests go through Escaped into AppendJsonString, first with a table
 * of short inputs in both modes, then with the same kind of piece slid through longer text. Number
 * layout is checked on FormatDouble alone. The remaining tests drive a JsonWriter through Begin,
 * Name, value and End calls and read Text, and they keep using a writer after a refused call to
 * show that its state survived.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "halvern/json/JsonWriter.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::json {
namespace {

// AppendJsonString adds the surrounding quotes itself, so expected values include them.
std::string Escaped(std::string_view text, EscapeMode mode) {
  std::string out;
  AppendJsonString(out, text, mode);
  return out;
}

TEST(JsonWriterTest, EscapingModesDifferOnlyInWhatJsonDoesNotRequire) {
  struct Case {
    std::string_view text;
    std::string_view default_form;
    std::string_view relaxed_form;
  };
  // Relaxed leaves HTML-sensitive and most non-ASCII characters as they are, yet U+007F and U+2028
  // are escaped in both modes. Beyond U+FFFF the default form is a surrogate pair: U+1F600 less
  // 0x10000 is 0xF600, whose top ten bits give D83D and low ten DE00.
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"<a&b>+'`", R"("\u003Ca\u0026b\u003E\u002B\u0027\u0060")", R"("<a&b>+'`")"},
      {"q\"s\\", R"("q\u0022s\\")", R"("q\"s\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string_view("\x01\x1f\x7f", 3), R"("\u0001\u001F\u007F")", R"("\u0001\u001F\u007F")"},
      {"caf\xC3\xA9", R"("caf\u00E9")", "\"caf\xC3\xA9\""},
      {"\xE2\x80\xA6", R"("\u2026")", "\"\xE2\x80\xA6\""},
      {"\xF0\x9F\x98\x80", R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8", R"("\u2028")", R"("\u2028")"},
      // Invalid UTF-8 (a lone continuation byte, an overlong slash) becomes U+FFFD.
      {"a\x80z", R"("a\uFFFDz")", "\"a\xEF\xBF\xBDz\""},
      {"\xC0\xAF", R"("\uFFFD\uFFFD")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Escaped(c.text, EscapeMode::Default), c.default_form) << c.text;
    EXPECT_EQ(Escaped(c.text, EscapeMode::Relaxed), c.relaxed_form) << c.text;
  }
}

// Long text is scanned sixteen bytes at a time: an escape at any place of a
// block, and several in one, come out as in short text.
TEST(JsonWriterTest, EscapesInLongTextMatchTheShortForms) {
  const std::string pad(37, 'x');
  const std::pair<std::string_view, std::string_view> pieces[] = {
      {"<", "\\u003C"},    {"\"", "\\u0022"},
      {"\n", "\\n"},       {"caf\xC3\xA9", "caf\\u00E9"},
      {"\x7f", "\\u007F"}, {"a+b&c", "a\\u002Bb\\u0026c"}};
  // Offsets 0 to 20 cover a whole sixteen-byte block and run into the next. At 12, the two bytes
  // of the accented letter fall at 15 and 16, on either side of the block boundary.
  for (std::size_t at = 0; at <= 20; ++at) {
    for (const auto& [piece, form] : pieces) {
      const std::string text = pad.substr(0, at) + std::string(piece) + pad;
      const std::string want = "\"" + pad.substr(0, at) + std::string(form) + pad + "\"";
      EXPECT_EQ(Escaped(text, EscapeMode::Default), want) << at << " " << piece;
    }
  }
  // Short text and the last bytes of long text are checked in overlapping
  // halves: an escape anywhere in a tail of 1 to 20 bytes, after 0 or 16 plain ones.
  for (const std::size_t before : {std::size_t{0}, std::size_t{16}}) {
    for (std::size_t size = 1; size <= 20; ++size) {
      for (std::size_t at = 0; at < size; ++at) {
        for (const auto& [piece, form] : pieces) {
          // The longest head is 16 + 19 = 35 characters, within the 37 of pad; a larger range
          // needs a longer pad, since substr would silently cut it short.
          const std::string head = pad.substr(0, before + at);
          const std::string tail = pad.substr(0, size - at - 1);
          const std::string text = head + std::string(piece) + tail;
          EXPECT_EQ(Escaped(text, EscapeMode::Default), "\"" + head + std::string(form) + tail + "\"")
              << before << " " << size << " " << at << " " << piece;
        }
      }
      // The same lengths with nothing to escape must come out unchanged.
      const std::string text = pad.substr(0, before + size);
      EXPECT_EQ(Escaped(text, EscapeMode::Default), "\"" + text + "\"");
    }
  }
  // 100 bytes are six full blocks and four left over, so the backslash added below falls in the
  // remainder.
  const std::string plain(100, 'q');
  EXPECT_EQ(Escaped(plain + "<>" + plain, EscapeMode::Relaxed), "\"" + plain + "<>" + plain + "\"");
  JsonWriter writer;
  writer.BeginArray();
  writer.String(plain);
  writer.String(plain + "\\");
  writer.EndArray();
  EXPECT_EQ(writer.Text(), "[\"" + plain + "\",\"" + plain + "\\\\\"]");
}

TEST(JsonWriterTest, DoublesUseTheShortestRoundTripFormInFixedOrExponentLayout) {
  struct Case {
    double value;
    std::string_view text;
  };
  // The cases sit on both sides of each layout switch: 1e14 is still fixed and 1e15 is not, 0.0001
  // is fixed and 0.00001 is not. Exponents carry a sign and at least two digits, and negative zero
  // keeps its sign.
  const Case cases[] = {
      {1.0, "1"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {100000, "100000"},
      {1e14, "100000000000000"},
      {1e15, "1E+15"},
      {1.5e21, "1.5E+21"},
      {0.0001, "0.0001"},
      {0.00001, "1E-05"},
      {1e-7, "1E-07"},
      {123.456, "123.456"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1.7976931348623157e308, "1.7976931348623157E+308"},
      {5e-324, "5E-324"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.value), c.text) << c.value;
}

TEST(JsonWriterTest, NonFiniteDoublesAreRefusedBeforeAnythingIsWritten) {
  JsonWriter w;
  w.BeginArray();
  EXPECT_THROW(w.Double(std::numeric_limits<double>::quiet_NaN()), ArgumentException);
  EXPECT_THROW(w.Double(std::numeric_limits<double>::infinity()), ArgumentException);
  // A separator or partial number left by the refused calls would show up before this 2.
  w.Double(2);
  w.EndArray();
  EXPECT_EQ(w.Text(), "[2]");
}

TEST(JsonWriterTest, CompactAndIndentedStructure) {
  JsonWriter compact;
  compact.BeginObject();
  compact.Name("a");
  compact.Int64(-1);
  compact.Name("b");
  compact.BeginArray();
  compact.Boolean(true);
  compact.Null();
  compact.String("x");
  compact.EndArray();
  compact.Name("c");
  compact.BeginObject();
  compact.EndObject();
  compact.EndObject();
  EXPECT_EQ(compact.Text(), R"({"a":-1,"b":[true,null,"x"],"c":{}})");
  EXPECT_TRUE(compact.Complete());

  JsonWriter indented(JsonWriterOptions{EscapeMode::Default, true});
  indented.BeginObject();
  indented.Name("a");
  indented.BeginArray();
  // The largest 64-bit value: a detour through a signed integer or a double would change its
  // digits.
  indented.UInt64(18446744073709551615ull);
  indented.EndArray();
  indented.EndObject();
  EXPECT_EQ(indented.Text(), "{\n  \"a\": [\n    18446744073709551615\n  ]\n}");
}

TEST(JsonWriterTest, MisuseIsAnInvalidOperation) {
  // One writer takes every step, so each refused call must leave the state as it was for the next
  // to behave as expected.
  JsonWriter w;
  EXPECT_THROW(w.Name("x"), InvalidOperationException);
  w.BeginObject();
  EXPECT_THROW(w.Int64(1), InvalidOperationException);  // a value without a name
  EXPECT_THROW(w.EndArray(), InvalidOperationException);
  w.Name("k");
  EXPECT_THROW(w.EndObject(), InvalidOperationException);  // a name without a value
  w.Int64(1);
  w.EndObject();
  EXPECT_THROW(w.Int64(2), InvalidOperationException);  // a second root value

  // The third option limits nesting: with 2, two arrays open and the third is refused.
  JsonWriter shallow(JsonWriterOptions{EscapeMode::Default, false, 2});
  shallow.BeginArray();
  shallow.BeginArray();
  EXPECT_THROW(shallow.BeginArray(), InvalidOperationException);
}

}  // namespace
}  // namespace halvern::json
