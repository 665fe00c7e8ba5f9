/*
 * Checks how a message template and its arguments become text, from single placeholders up to
 * whole console and file lines. BindProperties first pairs placeholder names with arguments, and
 * RenderMessage then goes through the same template with those properties. OutputTemplate works a
 * level higher: it lays out a LogEvent's time, level, message and exception, and renders the
 * message from the event's own template and properties. Table rows pass their template or format
 * to the assertion, so a failure names its row.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "halvern/logging/MessageTemplate.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::logging {
namespace {

// Binding has to come first, as rendering reads its values from props. A LogProperty refers to its
// value by pointer, so args must stay alive until RenderMessage is done.
std::string Render(std::string_view tmpl, const std::vector<LogValue>& args, bool literal = false) {
  std::vector<LogProperty> props;
  BindProperties(tmpl, args, props);
  std::string out;
  RenderMessage(out, tmpl, props, literal);
  return out;
}

struct RenderCase {
  std::string tmpl;
  std::vector<LogValue> args;
  std::string expected;          // default form: text values quoted
  std::string expected_literal;  // as console and file lines show it
};

TEST(MessageTemplateTest, RendersPlaceholdersFormatsAndEscapes) {
  // Padding counts the quotes: for {Name,6} the text ab is four characters when quoted and gets
  // two spaces, but two characters in literal form and gets four. A negative width pads on the
  // right. A malformed name takes no argument, which is why {c} in "{a-b} {c}" receives the first
  // value, 1. Unformatted 1e15 and 0.00001 switch to exponent form, while 0.0001 does not.
  const std::vector<RenderCase> cases = {
      {"Player {UserId} connected as peer {PlayerId}",
       {std::string("abc"), std::int64_t{3}},
       "Player \"abc\" connected as peer 3",
       "Player abc connected as peer 3"},
      {"ticking every {TickMs:F2} ms", {8.3333}, "ticking every 8.33 ms", "ticking every 8.33 ms"},
      {"{Ms:F1}", {12.25}, "12.3", "12.3"},  // half away from zero on the exact value
      {"{Ms:F0}", {2.5}, "3", "3"},
      {"{V:F2}", {std::int64_t{-3}}, "-3.00", "-3.00"},
      {"{RefId:X}", {std::uint64_t{0xff01a}}, "FF01A", "FF01A"},
      {"{V:x4}", {std::int64_t{10}}, "000a", "000a"},
      {"{V:D5}", {std::int64_t{42}}, "00042", "00042"},
      {"{V:N0}", {std::int64_t{1234567}}, "1,234,567", "1,234,567"},
      {"{V:N2}", {1234.5}, "1,234.50", "1,234.50"},
      {"{V:0.00}", {3.14159}, "3.14", "3.14"},
      {"{V:#,##0}", {1234567.0}, "1,234,567", "1,234,567"},
      {"{V:0.0#}", {2.0}, "2.0", "2.0"},
      {"{V:E2}", {1234.5}, "1.23E+003", "1.23E+003"},
      {"{V:P1}", {0.125}, "12.5 %", "12.5 %"},
      {"{V}", {8.3333}, "8.3333", "8.3333"},
      {"{V}", {100.0}, "100", "100"},
      {"{V}", {1e15}, "1E+15", "1E+15"},
      {"{V}", {0.00001}, "1E-05", "1E-05"},
      {"{V}", {0.0001}, "0.0001", "0.0001"},
      {"{V} {W}", {true, LogValue{}}, "True null", "True null"},
      {"{S}", {std::string("a\"b")}, "\"a\\\"b\"", "a\"b"},
      {"{S:l}", {std::string("a\"b")}, "a\"b", "a\"b"},
      {"{S:F2}", {std::string("x")}, "\"x\"", "x"},
      {"{G}",
       {LogScalar{"0f8fad5b-d9cb-469f-a165-70867728950e"}},
       "0f8fad5b-d9cb-469f-a165-70867728950e",
       "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"[{Name,6}]", {std::string("ab")}, "[  \"ab\"]", "[    ab]"},
      {"[{N,-4}]", {std::int64_t{7}}, "[7   ]", "[7   ]"},
      {"[{N,3:F1}]", {std::int64_t{7}}, "[7.0]", "[7.0]"},
      // Missing arguments leave the placeholder as written; extra ones are ignored.
      {"A {X} B {Y}", {std::int64_t{1}}, "A 1 B {Y}", "A 1 B {Y}"},
      {"A {X}", {std::int64_t{1}, std::int64_t{2}}, "A 1", "A 1"},
      // Escaped and malformed braces.
      {"{{X}} {X}", {std::int64_t{1}}, "{X} 1", "{X} 1"},
      {"a }} b {{", {}, "a } b {", "a } b {"},
      {"{ bad } {X", {std::int64_t{1}}, "{ bad } {X", "{ bad } {X"},
      {"{a-b} {c}", {std::int64_t{1}, std::int64_t{2}}, "{a-b} 1", "{a-b} 1"},
      {"lone } brace {X}", {std::int64_t{5}}, "lone } brace 5", "lone } brace 5"},
      // Positional placeholders bind by index; a repeated name keeps its first value.
      {"{1} {0}", {std::string("a"), std::string("b")}, "\"b\" \"a\"", "b a"},
      {"{A} {A}", {std::int64_t{1}, std::int64_t{2}}, "1 1", "1 1"},
      {"{@Obj} {$Str}", {std::int64_t{1}, std::int64_t{2}}, "1 2", "1 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.tmpl, c.args), c.expected) << c.tmpl;
    EXPECT_EQ(Render(c.tmpl, c.args, true), c.expected_literal) << c.tmpl;
  }
}

TEST(MessageTemplateTest, BindsNamesToArgumentsInOrder) {
  std::vector<LogValue> args = {std::int64_t{3}, std::string("x")};
  std::vector<LogProperty> props;
  BindProperties("{A} then {B} and {C}", args, props);
  // Three names meet two arguments, so C gets no property at all. A wrong size must end the test
  // here, because the lines below index into props.
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0].name, "A");
  EXPECT_EQ(*props[0].value, LogValue(std::int64_t{3}));
  EXPECT_EQ(props[1].name, "B");
  EXPECT_EQ(*props[1].value, LogValue(std::string("x")));
}

// Builds a UTC instant from calendar fields; tests pass the local offset separately. The micros
// are a plain count, so 7000 prints as .007.
std::chrono::system_clock::time_point At(int y, unsigned m, unsigned d, int h, int min, int s, int micros) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s} + microseconds{micros};
}

TEST(MessageTemplateTest, FormatsTimestampsOnTheGivenOffset) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  const auto t = At(2025, 1, 31, 23, 5, 9, 123456);
  struct Case {
    std::string format;
    seconds offset;
    std::string expected;
  };
  // The offset is applied before the date is split into fields, so it can change the day: 23:05:09
  // plus 120 minutes is 01:05:09 on 1 February. Fractions are cut to the number of f letters,
  // 123456 giving 123 for fff. An empty format selects a full default form.
  const std::vector<Case> cases = {
      {"HH:mm:ss", seconds(0), "23:05:09"},
      {"yyyy-MM-dd HH:mm:ss.fff zzz", seconds(0), "2025-01-31 23:05:09.123 +00:00"},
      {"yyyy-MM-dd HH:mm:ss.fff zzz", minutes(120), "2025-02-01 01:05:09.123 +02:00"},
      {"yyyy-MM-dd HH:mm:ss.fff zzz", -minutes(330), "2025-01-31 17:35:09.123 -05:30"},
      {"yyyyMMdd", seconds(0), "20250131"},
      {"HH:mm:ss.ffffff", seconds(0), "23:05:09.123456"},
      {"h:mm tt", seconds(0), "11:05 PM"},
      {"ddd d MMM yy", seconds(0), "Fri 31 Jan 25"},
      {"'at' HH\\h", seconds(0), "at 23h"},
      {"", seconds(0), "01/31/2025 23:05:09 +00:00"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendTimestamp(out, t, c.offset, c.format);
    EXPECT_EQ(out, c.expected) << c.format;
  }
}

TEST(MessageTemplateTest, FormatsLevels) {
  const LogLevel levels[] = {LogLevel::Verbose, LogLevel::Debug, LogLevel::Information,
                             LogLevel::Warning, LogLevel::Error, LogLevel::Fatal};
  // Paired with levels by index, so both arrays must keep the same order and the loop's length of
  // 6.
  const char* u3[] = {"VRB", "DBG", "INF", "WRN", "ERR", "FTL"};
  for (int i = 0; i < 6; ++i) {
    std::string out;
    AppendLevel(out, levels[i], "u3");
    EXPECT_EQ(out, u3[i]);
  }
  // One string collects four results, which also shows that AppendLevel adds to the text already
  // there. The letter picks the case and the digit the length; without a digit the whole name is
  // used, as in ERROR.
  std::string out;
  AppendLevel(out, LogLevel::Information, "w3");
  out += '|';
  AppendLevel(out, LogLevel::Warning, "t4");
  out += '|';
  AppendLevel(out, LogLevel::Information, "");
  out += '|';
  AppendLevel(out, LogLevel::Error, "u");
  EXPECT_EQ(out, "inf|Warn|Information|ERROR");
}

TEST(OutputTemplateTest, RendersConsoleAndFileLines) {
  std::vector<LogValue> args = {std::string("abc"), std::int64_t{3}};
  std::vector<LogProperty> props;
  const std::string tmpl = "Player {UserId} connected as peer {PlayerId}";
  BindProperties(tmpl, args, props);
  // Needs a named variable, because the property stores its address and the Render calls below
  // still read through it.
  const LogValue category = std::string("Halvern.Relay.Server.RelayServer");
  props.push_back({"SourceContext", &category});
  LogEvent e;
  // With the offset of 60 minutes below, 09:05:09 UTC is printed as 10:05:09.
  e.timestamp = At(2025, 1, 31, 9, 5, 9, 7000);
  e.utc_offset = std::chrono::minutes(60);
  e.level = LogLevel::Warning;
  e.message_template = tmpl;
  e.properties = props;

  const OutputTemplate console("[{Timestamp:HH:mm:ss} {Level:u3}] {Message:lj}{NewLine}{Exception}");
  const OutputTemplate file(
      "{Timestamp:yyyy-MM-dd HH:mm:ss.fff zzz} [{Level:u3}] {Message:lj}{NewLine}{Exception}");
  EXPECT_EQ(console.Render(e), "[10:05:09 WRN] Player abc connected as peer 3\n");
  EXPECT_EQ(file.Render(e), "2025-01-31 10:05:09.007 +01:00 [WRN] Player abc connected as peer 3\n");

  e.exception = DescribeException(InvalidOperationException("boom"));
  EXPECT_EQ(console.Render(e),
            "[10:05:09 WRN] Player abc connected as peer 3\nhalvern::InvalidOperationException: boom\n");

  // Other names render the event's properties; absent ones render nothing.
  const OutputTemplate with_props("{Level,-12}|{SourceContext}|{Missing}|{Message}");
  e.exception.clear();
  // Width -12 pads the seven letters of Warning with five spaces. Without lj, the message keeps
  // the quotes around its text values.
  EXPECT_EQ(with_props.Render(e),
            "Warning     |\"Halvern.Relay.Server.RelayServer\"||Player \"abc\" connected as peer 3");
}

TEST(OutputTemplateTest, DescribesNestedExceptions) {
  try {
    try {
      throw FormatException("inner");
    } catch (...) {
      // std::throw_with_nested attaches the exception currently being handled, so it has to run
      // inside this catch block to pick up inner.
      std::throw_with_nested(InvalidOperationException("outer"));
    }
  } catch (const std::exception& ex) {
    const auto text = DescribeException(ex);
    EXPECT_NE(text.find("InvalidOperationException"), std::string::npos) << text;
    EXPECT_NE(text.find(": outer\n ---> halvern::FormatException: inner"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace halvern::logging
