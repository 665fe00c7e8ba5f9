/*
 * Checks how generated records are read and written as JSON under three rule sets. The master
 * rules match names exactly and check that required members are present and not null. The web
 * rules require nothing and report bad values as JsonException; the endpoint set also writes
 * camel-case names and relaxed escapes. Most tests append members to one complete text through
 * With, which works because the later of two equal names wins. Later tests compare the names and
 * values that are copied or formatted directly with what the ordinary string writer would produce.
 */
#include <gtest/gtest.h>

#include "TestRecords.hpp"
#include "halvern/json/JsonRecord.hpp"

namespace halvern::json::test {
namespace {

const RecordOptions kMaster = RecordOptions::MasterApi();
const RecordOptions kContext = RecordOptions::WebContext();
const RecordOptions kEndpoint = RecordOptions::WebEndpoint();

// Holds all the required members of Sample but lacks the closing brace, which With adds after its
// extra text.
constexpr std::string_view kComplete =
    R"({"event":"e","ts":"2024-05-01T12:00:00+02:00","tint":"Red","count":3,"flag":true)";

// The extra text must be empty or begin with a comma. It can add a member or repeat one already
// there to override it.
std::string With(std::string_view extra) { return std::string(kComplete) + std::string(extra) + "}"; }

// The argument name and bare message of a failed master read.
template <class E>
std::pair<std::string, std::string> Failure(std::string_view json) {
  // Only the expected type is caught; another exception escapes and gtest reports it as a failure
  // of the test. If nothing is thrown, the failure is recorded and an empty pair is returned.
  try {
    Deserialize<Sample>(json, kMaster);
  } catch (const E& e) {
    return {e.ParamName(), e.BareMessage()};
  }
  ADD_FAILURE() << "no " << typeid(E).name() << " for " << json;
  return {};
}

TEST(JsonRecordTest, MasterRoundTripWritesDeclaredOrderAndLeavesUnsetOptionsOut) {
  const Sample s = Deserialize<Sample>(With(""), kMaster);
  EXPECT_EQ(s.Event, "e");
  // The text says 12:00+02:00, but the master rules convert it to 10:00 with offset 0.
  EXPECT_EQ(s.Ts.offset_minutes, 0);  // read as UTC
  EXPECT_EQ(s.Tint, Color::Red);
  EXPECT_FALSE(s.NoteOption.IsSet());
  // Default escaping writes the offset's plus sign as an escape; relaxed does not.
  EXPECT_EQ(
      Serialize(s, kMaster),
      R"({"event":"e","ts":"2024-05-01T10:00:00.0000000\u002B00:00","tint":"Red","count":3,"flag":true})");
  RecordOptions relaxed = kMaster;
  relaxed.escaping = EscapeMode::Relaxed;
  EXPECT_EQ(Serialize(s, relaxed),
            R"({"event":"e","ts":"2024-05-01T10:00:00.0000000+00:00","tint":"Red","count":3,"flag":true})");

  Sample t = s;
  // Setting an option to null is not the same as leaving it unset: the member is then written as
  // null instead of being left out. An empty list is likewise written, as [].
  t.SetNote(std::nullopt);
  t.NestedOption = Item("c", 1);
  t.SetTags(std::vector<std::string>{});
  EXPECT_EQ(Serialize(t, relaxed),
            R"({"event":"e","ts":"2024-05-01T10:00:00.0000000+00:00","tint":"Red","count":3,"flag":true,)"
            R"("note":null,"nested":{"code":"c","count":1},"tags":[]})");
  // Set options must survive the round trip as well, including the one set to null.
  EXPECT_EQ(Deserialize<Sample>(Serialize(t, kMaster), kMaster), t);
}

TEST(JsonRecordTest, MasterChecksPresenceBeforeNullsInDeclaredOrder) {
  const std::string req = "Property is required for class Sample.";
  const std::string nn = "Property is not nullable for class Sample.";
  using P = std::pair<std::string, std::string>;
  // Event is present, so the first missing member in declared order is ts. The errors use the
  // parameter's name, which for event is varEvent.
  EXPECT_EQ(Failure<ArgumentException>(R"({"event":"heartbeat"})"), P("ts", req));
  EXPECT_EQ(Failure<ArgumentException>(R"({"event":null})"), P("ts", req));  // presence first
  // An array is read as a record in which no member was seen. In the next line the event inside it
  // lies too deep to count.
  EXPECT_EQ(Failure<ArgumentException>("[]"), P("varEvent", req));
  EXPECT_EQ(Failure<ArgumentException>(R"([{"event":"x"}])"), P("varEvent", req));
  // The complete text already has an event, and the later null replaces it. So the member is
  // present, and the second check is the one that fails.
  EXPECT_EQ(Failure<ArgumentNullException>(With(R"(,"event":null)")), P("varEvent", nn));
  EXPECT_EQ(Failure<ArgumentNullException>(With(R"(,"count":null)")), P("count", nn));
  // Strict may be missing, but once given it may not be null.
  EXPECT_EQ(Failure<ArgumentNullException>(With(R"(,"strict":null)")), P("strict", nn));
  // Enumerations: exact text; an unknown one is "no member", null leaves it unseen.
  EXPECT_EQ(Failure<ArgumentNullException>(With(R"(,"tint":"red")")), P("tint", nn));
  // A null tint counts as missing, so the message is the one for a required member, whereas an
  // unknown name counts as a null value.
  EXPECT_EQ(Failure<ArgumentException>(
                R"({"event":"e","ts":"2024-05-01T12:00:00Z","tint":null,"count":3,"flag":true})"),
            P("tint", req));
  // A null does not undo an enumeration member that was read earlier, unlike the null event above.
  EXPECT_EQ(Deserialize<Sample>(With(R"(,"tint":"DarkBlue","tint":null)"), kMaster).Tint, Color::DarkBlue);
  // Names match exactly; deeper names never count; the later value wins.
  EXPECT_EQ(Failure<ArgumentException>(
                R"({"Event":"e","ts":"2024-05-01T12:00:00Z","tint":"Red","count":3,"flag":true})"),
            P("varEvent", req));
  // The unknown member is skipped with everything inside it, so neither the deep event nor the
  // count of 9 is taken. The repeated count replaces 3 with 4.
  const Sample s =
      Deserialize<Sample>(With(R"(,"extra":{"event":"deep","x":[{"count":9}]},"count":4)"), kMaster);
  EXPECT_EQ(s.Event, "e");
  EXPECT_EQ(s.Count, 4);
}

// Names are looked up by their text once escapes are resolved, in every
// rule set; escaped values read as their text too.
TEST(JsonRecordTest, EscapedNamesAndValuesMatchTheirText) {
  // A raw literal keeps the escapes for the reader: 0065 is e, 006F is o and 0061 is a, so the
  // names resolve to event, count, note and flag.
  constexpr std::string_view kEscaped =
      R"({"\u0065vent":"a\u0022b","ts":"2024-05-01T12:00:00+02:00","tint":"R\u0065d","c\u006Funt":3,)"
      R"("fl\u0061g":true,"n\u006Fte":"x\/y"})";
  for (const RecordOptions& options : {kMaster, kContext}) {
    const Sample s = Deserialize<Sample>(kEscaped, options);
    EXPECT_EQ(s.Event, "a\"b");
    EXPECT_EQ(s.Tint, Color::Red);
    EXPECT_EQ(s.Count, 3);
    EXPECT_TRUE(s.Flag);
    ASSERT_TRUE(s.Note());
    EXPECT_EQ(*s.Note(), "x/y");
  }
  // Escapes are resolved before case is ignored: the name becomes JOINCOUNT and then matches
  // JoinCount.
  EXPECT_EQ(Deserialize<WebRecord>(R"({"J\u004FINCOUNT":7})", kEndpoint).JoinCount, 7);
}

TEST(JsonRecordTest, MasterValueKindsFailWithTheReadersErrors) {
  // Each repeated member overrides a good value with a bad one. A number that is not a plain
  // 32-bit integer is a format error, and a token of the wrong kind is an invalid operation.
  EXPECT_THROW(Deserialize<Sample>(With(R"(,"count":3.5)"), kMaster), FormatException);
  EXPECT_THROW(Deserialize<Sample>(With(R"(,"count":1e2)"), kMaster), FormatException);
  EXPECT_THROW(Deserialize<Sample>(With(R"(,"count":2147483648)"), kMaster), FormatException);
  EXPECT_THROW(Deserialize<Sample>(With(R"(,"count":"3")"), kMaster), InvalidOperationException);
  EXPECT_THROW(Deserialize<Sample>(With(R"(,"flag":"true")"), kMaster), InvalidOperationException);
  EXPECT_THROW(Deserialize<Sample>(With(R"(,"event":5)"), kMaster), InvalidOperationException);
  // Dates have an error of their own, for null as well as for text that fits no pattern.
  EXPECT_THROW(Deserialize<Sample>(With(R"(,"ts":null)"), kMaster), NotSupportedException);
  EXPECT_THROW(Deserialize<Sample>(With(R"(,"ts":"2024-05-01 12:00:00Z")"), kMaster), NotSupportedException);
  // A bare number cannot be a record at all, and text after the closing brace is refused even
  // though the record itself was complete.
  EXPECT_THROW(Deserialize<Sample>("5", kMaster), JsonException);
  EXPECT_THROW(Deserialize<Sample>(With("") + " x", kMaster), JsonException);
  // Null in place of the whole record gives an empty optional here instead of an error.
  EXPECT_FALSE(DeserializeNullable<Sample>("null", kMaster));
}

TEST(JsonRecordTest, MasterWritingRefusesEnumValuesWithoutAMember) {
  Sample s = Deserialize<Sample>(With(""), kMaster);
  // No member of Color has the value 0, so there is no name to write, and the error quotes the
  // number.
  s.Tint = static_cast<Color>(0);
  try {
    Serialize(s, kMaster);
    FAIL();
  } catch (const NotImplementedException& e) {
    EXPECT_STREQ(e.what(), "Value could not be handled: '0'");
  }
  // Restores a valid tint so that the strict option is the only thing left to fail.
  s.Tint = Color::Red;
  s.StrictOption = Option<bool>(std::nullopt);  // set, but this option may not be null
  EXPECT_THROW(Serialize(s, kMaster), InvalidOperationException);
}

TEST(JsonRecordTest, TextFormListsEveryFieldByPropertyName) {
  Sample s = Deserialize<Sample>(With(R"(,"nested":{"code":"c","count":1})"), kMaster);
  // Unset options still get a line, with nothing after the colon. The nested record's text ends
  // with its own line break, which leaves a blank line after it, and its lines are not indented
  // any further.
  EXPECT_EQ(s.ToString(),
            "class Sample {\n  Event: e\n  Ts: 05/01/2024 10:00:00 +00:00\n  Tint: Red\n  Count: 3\n"
            "  Flag: True\n  Note: \n  Strict: \n  Nested: class Item {\n  Code: c\n  Count: 1\n}\n\n"
            "  Tags: \n  Shade: \n}\n");
}

TEST(JsonRecordTest, WebPathsDifferInNamesAndEscapingOnly) {
  WebRecord r;
  r.UserGuid = *native::Guid::TryParse("0f8fad5b-d9cb-469f-a165-70867728950e");
  r.DisplayName = "<b>caf\xC3\xA9";
  r.JoinCount = 5;
  r.Tint = Color::DarkBlue;
  r.Items = {Item("a", 1)};
  r.Sha256 = "h";
  // The context rules keep the declared names and escape both the angle brackets and the accented
  // letter. Empty optionals are written as null, unlike unset options, which are left out.
  EXPECT_EQ(
      Serialize(r, kContext),
      R"({"UserGuid":"0f8fad5b-d9cb-469f-a165-70867728950e","DisplayName":"\u003Cb\u003Ecaf\u00E9",)"
      R"("JoinCount":5,"Ratio":null,"LastSeenAt":null,"Tint":"DarkBlue","Items":[{"code":"a","count":1}],)"
      R"("Hashes":null,"sha256Explicit":"h"})");
  // Names turn to camel case, and brackets and accents stay as they are. The name sha256Explicit
  // is the same in both texts because it was given explicitly rather than derived from the
  // property.
  EXPECT_EQ(
      Serialize(r, kEndpoint),
      "{\"userGuid\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"displayName\":\"<b>caf\xC3\xA9\","
      R"("joinCount":5,"ratio":null,"lastSeenAt":null,"tint":"DarkBlue","items":[{"code":"a","count":1}],)"
      R"("hashes":null,"sha256Explicit":"h"})");
  EXPECT_EQ(Deserialize<WebRecord>(Serialize(r, kEndpoint), kEndpoint), r);
  // Text with declared names reads back under the endpoint rules because they ignore case.
  EXPECT_EQ(Deserialize<WebRecord>(Serialize(r, kContext), kEndpoint), r);
}

TEST(JsonRecordTest, WebReadingIgnoresCaseRequiresNothingAndRefusesMistypedValues) {
  const WebRecord empty = Deserialize<WebRecord>("{}", kEndpoint);
  EXPECT_EQ(empty, WebRecord{});
  // Case is ignored in the names and in the enumeration's text, and the unknown member is skipped
  // along with the object nested in it.
  const WebRecord r = Deserialize<WebRecord>(
      R"({"JOINCOUNT":7,"tint":"darkblue","Ratio":1.5,"lastseenat":"2024-05-01T10:00:00Z","unknown":[1,{"a":2}],)"
      R"("hashes":{"k":{"code":"c","count":2}},"displayName":null})",
      kEndpoint);
  EXPECT_EQ(r.JoinCount, 7);
  EXPECT_EQ(r.Tint, Color::DarkBlue);
  EXPECT_EQ(r.Ratio, 1.5);
  ASSERT_TRUE(r.LastSeenAt);
  EXPECT_EQ(r.LastSeenAt->kind, DateTimeKind::Utc);
  ASSERT_TRUE(r.Hashes);
  EXPECT_EQ(r.Hashes->at("k").Count, 2);
  EXPECT_FALSE(r.DisplayName);
  // An enumeration may also be given by its number; 2 is DarkBlue.
  EXPECT_EQ(Deserialize<WebRecord>(R"({"tint":2})", kEndpoint).Tint, Color::DarkBlue);
  // Errors of number, kind and format all become JsonException here, where the master rules tell
  // them apart. Null is refused for a plain number, although displayName, an optional, takes it
  // above.
  for (const char* bad : {R"({"joinCount":"5"})", R"({"joinCount":null})", R"({"joinCount":1.5})",
                          R"({"tint":"Purple"})", R"({"userGuid":"nope"})", R"({"items":{}})", "[]", "[1]",
                          R"({"lastSeenAt":"yesterday"})", R"({"displayName":5})"}) {
    EXPECT_THROW(Deserialize<WebRecord>(bad, kEndpoint), JsonException) << bad;
  }
  // Null into a reference kind gives its empty value.
  EXPECT_EQ(Deserialize<WebRecord>(R"({"sha256Explicit":"x","SHA256EXPLICIT":null})", kEndpoint).Sha256, "");
  WebRecord unnamed;
  // No member has the value 9, so the bare number is written, where the master rules would throw.
  unnamed.Tint = static_cast<Color>(9);
  EXPECT_NE(Serialize(unnamed, kEndpoint).find(R"("tint":9)"), std::string::npos);
}

// Field names are escaped when the tables are generated; what the writer
// copies must be what it would have escaped itself, in every style and mode.
TEST(JsonRecordTest, GeneratedNamesAreTheWritersEscapedForms) {
  // OddNames brings in the names that need escapes; ordinary names would pass even if the stored
  // forms were never escaped.
  for (const RecordInfo* info :
       {&Item::JsonInfo(), &Sample::JsonInfo(), &WebRecord::JsonInfo(), &OddNames::JsonInfo()}) {
    for (const FieldInfo& f : info->fields) {
      for (NameStyle style : {NameStyle::Declared, NameStyle::CamelCase}) {
        for (EscapeMode mode : {EscapeMode::Default, EscapeMode::Relaxed}) {
          std::string quoted;
          AppendJsonString(quoted, f.NameFor(style), mode);
          // The stored form has no quotes, so they are added before comparing it with the writer's
          // output.
          std::string expected = "\"";
          expected += f.WrittenName(style, mode);
          expected += '"';
          EXPECT_EQ(expected, quoted) << f.property;
        }
      }
    }
  }
  // Enumeration members too, and a write copies those forms.
  for (const EnumInfo* info : {&EnumTraits<Color>::Info(), &EnumTraits<Mark>::Info()}) {
    for (const EnumMember& m : info->members) {
      for (EscapeMode mode : {EscapeMode::Default, EscapeMode::Relaxed}) {
        std::string quoted;
        AppendJsonString(quoted, m.name, mode);
        std::string expected = "\"";
        // The stored forms are indexed by the mode's numeric value, so their order must follow
        // that of EscapeMode.
        expected += m.written[static_cast<int>(mode)];
        expected += '"';
        EXPECT_EQ(expected, quoted) << m.name;
      }
    }
  }
  EXPECT_EQ(Serialize(std::vector<Mark>{Mark::Plus, Mark::Quote, Mark::Plain}, kMaster),
            R"(["a\u002Bb","say \u0022hi\u0022","Plain"])");
  OddNames odd;
  odd.Plus = 1;
  RecordOptions relaxed = kMaster;
  relaxed.escaping = EscapeMode::Relaxed;
  EXPECT_EQ(Serialize(odd, kMaster),
            R"({"a\u002Bb":1,"\u003Ctag\u003E":0,"say \u0022hi\u0022\\":0,"caf\u00E9 \u2028 \uD83D\uDE00":0,)"
            R"("CamelOnly":0})");
  EXPECT_EQ(Serialize(odd, relaxed),
            "{\"a+b\":1,\"<tag>\":0,\"say \\\"hi\\\"\\\\\":0,\"caf\xC3\xA9 \\u2028 \xF0\x9F\x98\x80\":0,"
            "\"CamelOnly\":0}");
  EXPECT_EQ(Deserialize<OddNames>(Serialize(odd, kMaster), kMaster), odd);
}

// A member given twice takes the later value whole: an option's record or
// list is read afresh, keeping nothing of the first (web rules leave a
// missing member at its default, so a leftover would show).
TEST(JsonRecordTest, RepeatedMembersAreReplacedWhole) {
  struct Case {
    std::string_view extra;
    std::optional<Item> nested;
    std::optional<std::vector<std::string>> tags;
  };
  // In the first case the second record has no count, so it must read as 0; 5 would mean that the
  // first one had leaked through. Lists are replaced too, not appended to.
  const Case cases[] = {
      {R"(,"nested":{"code":"a","count":5},"nested":{"code":"b"})", Item("b", 0), std::nullopt},
      {R"(,"nested":{"code":"a","count":5},"nested":null)", std::nullopt, std::nullopt},
      {R"(,"tags":["a","b"],"tags":["c"])", std::nullopt, std::vector<std::string>{"c"}},
      {R"(,"tags":["a"],"tags":[])", std::nullopt, std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    const Sample s = Deserialize<Sample>(With(c.extra), kContext);
    EXPECT_EQ(s.Nested(), c.nested) << c.extra;
    EXPECT_EQ(s.Tags(), c.tags) << c.extra;
  }
  // Items of a list are records read in place, each from its own defaults.
  const auto web = Deserialize<WebRecord>(
      R"({"UserGuid":"0f8fad5b-d9cb-469f-a165-70867728950e","Items":[{"code":"a","count":2},{"code":"b"}]})",
      kContext);
  ASSERT_EQ(web.Items.size(), 2u);
  // The second item has no count and must get its own default of 0, not the 2 of the item before
  // it.
  EXPECT_EQ(web.Items[1], Item("b", 0));
}

// Dates, times and GUIDs are formatted into the writer's buffer: the text is
// the one their formatting gives, escaped as any string of the mode would be.
TEST(JsonRecordTest, DatesTimesAndGuidsWriteTheirFormattedTextEscapedByTheMode) {
  const std::int64_t ticks = *TicksFromParts({2024, 5, 1, 10, 30, 0, 1234500});
  // Covers no offset, +02:30, -05:45, and a time whose fraction has been taken away, so that the
  // trimmed form writes no fraction at all.
  const DateTimeOffset offsets[] = {{ticks, 0}, {ticks, 150}, {ticks, -345}, {ticks - 1234500, 60}};
  const DateTime times[] = {
      {ticks, DateTimeKind::Utc}, {ticks, DateTimeKind::Unspecified}, {ticks, DateTimeKind::Local}};
  const DateOnly date{2024, 2, 29};
  const auto guid = *native::Guid::TryParseExact("0f8fad5b-d9cb-469f-a165-70867728950e", 'D');
  for (const RecordOptions& options : {kMaster, kContext, kEndpoint}) {
    const bool master = options.rules == RecordRules::MasterApi;
    JsonWriter writer(JsonWriterOptions{options.escaping, false, 64});
    std::string want = "[";
    // Builds the expected array by hand. The text is longer than its opening bracket once a value
    // is in, and from then on a comma comes first.
    auto add = [&](const std::string& text) {
      if (want.size() > 1) want += ',';
      AppendJsonString(want, text, options.escaping);
    };
    writer.BeginArray();
    for (const auto& v : offsets) {
      WriteValue(writer, v, options);
      // The master rules write all seven fraction digits, .1234500, and the web rules trim them to
      // .12345. The plus sign of an offset then depends on the escape mode.
      add(master ? FormatRoundTrip(v) : FormatIso(v));
    }
    for (const auto& v : times) {
      WriteValue(writer, v, options);
      add(master ? FormatRoundTrip(v) : FormatIso(v));
    }
    WriteValue(writer, date, options);
    // Dates and GUIDs have one text form under all three rule sets.
    add(FormatDate(date));
    WriteValue(writer, guid, options);
    add(guid.ToString('D'));
    writer.EndArray();
    EXPECT_EQ(writer.Text(), want + "]");
  }
}

TEST(JsonRecordTest, CamelCaseRule) {
  EXPECT_EQ(ToCamelCase("UserGuid"), "userGuid");
  EXPECT_EQ(ToCamelCase("Sha256"), "sha256");
  EXPECT_EQ(ToCamelCase("EcsP50Ms"), "ecsP50Ms");
  EXPECT_EQ(ToCamelCase("IsOnline"), "isOnline");
  // A run of capitals is lowered up to the one that starts the next word: A, B and C change, but D
  // stays because a small letter follows it. In ID nothing follows, so both letters are lowered.
  EXPECT_EQ(ToCamelCase("ABCDef"), "abcDef");
  EXPECT_EQ(ToCamelCase("ID"), "id");
  EXPECT_EQ(ToCamelCase("already"), "already");
  EXPECT_EQ(ToCamelCase(""), "");
}

}  // namespace
}  // namespace halvern::json::test
