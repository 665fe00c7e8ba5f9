/*
 * These GoogleTest cases pin how text configuration becomes save options, how time spans are
 * parsed and printed, and how save diagnostics are collected. The option tests feed in-memory
 * pairs or an environment block through a configuration builder and compare the bound result, or
 * the exact text of the refusal. The time span cases cover the text forms that the time-valued
 * options rely on. The diagnostic test stands apart and shares no state with the rest; each test
 * builds its own objects.
 */
#include <gtest/gtest.h>

#include "halvern/native/Errors.hpp"
#include "halvern/save/SaveDiagnostic.hpp"
#include "halvern/save/SaveOptions.hpp"

using namespace halvern;
using namespace halvern::relay::server;
using namespace halvern::relay::server::save;
using namespace std::chrono_literals;

namespace {
// Keys are full paths such as "Save:Format". The label given to the source is what refusal
// messages quote as the origin of a value, so changing it breaks the expected texts below.
SaveOptions Bind(std::vector<std::pair<std::string, std::string>> pairs) {
  host::ConfigurationBuilder builder;
  builder.Add(std::make_unique<host::MemoryConfigurationSource>(std::move(pairs), "the file 'config.json'"));
  return SaveOptions::Bind(*builder.Build());
}

// Takes the key without its "Save:" prefix and returns the refusal text, or "bound" if binding
// succeeded. Only InvalidOperationException is caught; another exception type escapes and fails
// the calling test.
std::string BindError(std::string key, std::string value) {
  try {
    Bind({{"Save:" + key, value}});
  } catch (const InvalidOperationException& e) {
    return e.what();
  }
  return "bound";
}
}  // namespace

TEST(SaveOptionsTest, DefaultsWithoutASection) {
  // The unrelated key gives a configuration that isn't empty but has nothing under "Save". The
  // spans count ticks of 100 ns, so 3'000'000'000 is 5 minutes, 300'000'000 is 30 seconds and
  // 1'200'000'000 is 2 minutes.
  const auto options = Bind({{"Server:Port", "7777"}});
  EXPECT_EQ(options.RootPath, "saves");
  EXPECT_EQ(options.Format, SaveFormatId::Json);
  EXPECT_EQ(options.Compression, CompressionLevel::Fastest);
  EXPECT_EQ(options.AutosaveInterval, TimeSpan(3'000'000'000));
  EXPECT_EQ(options.ShutdownDrainTimeout, TimeSpan(300'000'000));
  EXPECT_EQ(options.ShutdownFlushTimeout, TimeSpan(1'200'000'000));
  EXPECT_FALSE(options.SegmentBackups);
}

TEST(SaveOptionsTest, ConversionsOfEveryKey) {
  // Enum text may be a name in either case, a number, or have spaces around it.
  for (std::string json : {"json", "JSON", "1", " Json "})
    EXPECT_EQ(Bind({{"Save:Format", json}}).Format, SaveFormatId::Json) << json;
  // A number converts; the format registry refuses it later.
  EXPECT_EQ(Bind({{"Save:Format", "2"}}).Format, static_cast<SaveFormatId>(2));
  for (std::string level : {"nocompression", "2"})
    EXPECT_EQ(Bind({{"save:compression", level}}).Compression, CompressionLevel::NoCompression) << level;
  EXPECT_EQ(Bind({{"Save:Compression", "SmallestSize"}}).Compression, CompressionLevel::SmallestSize);
  EXPECT_EQ(Bind({{"Save:AutosaveInterval", "00:00:30"}}).AutosaveInterval, 30s);
  EXPECT_EQ(Bind({{"Save:AutosaveInterval", "0"}}).AutosaveInterval, TimeSpan(0));
  // Two fields mean hours and minutes, so "-00:01" is minus one minute. Unlike the shutdown
  // time-outs, this interval has no range check at binding.
  EXPECT_EQ(Bind({{"Save:AutosaveInterval", "-00:01"}}).AutosaveInterval, -1min);  // taken unchanged
  EXPECT_TRUE(Bind({{"Save:SegmentBackups", "  TRUE "}}).SegmentBackups);
  EXPECT_EQ(Bind({{"Save:RootPath", ""}}).RootPath, "");
  EXPECT_EQ(Bind({{"Save:ShutdownDrainTimeout", ""}}).ShutdownDrainTimeout, 30s);
  // An unknown key in the section is ignored rather than refused.
  EXPECT_EQ(Bind({{"Save:RootPath", "/srv/saves"}, {"Save:Other", "x"}}).RootPath, "/srv/saves");
}

TEST(SaveOptionsTest, RefusedValuesNameTheValueKeyTypeAndSource) {
  EXPECT_EQ(
      BindError("AutosaveInterval", "5m"),
      "Failed to convert configuration value '5m' at 'Save:AutosaveInterval' to type 'System.TimeSpan'. The "
      "value comes from the file 'config.json'.");
  // Booleans are stricter than enums: "1" converts for Format but not here.
  for (std::string value : {"yes", "1"})
    EXPECT_EQ(BindError("SegmentBackups", value), "Failed to convert configuration value '" + value +
                                                      "' at 'Save:SegmentBackups' to type 'System.Boolean'. "
                                                      "The value comes from the file 'config.json'.");
  EXPECT_EQ(
      BindError("Format", "Xml"),
      "Failed to convert configuration value 'Xml' at 'Save:Format' to type "
      "'Halvern.Relay.Server.Save.Persistence.SaveFormatId'. The value comes from the file 'config.json'.");
  // 256 is refused at conversion although the equally unnamed 2 is accepted, so the refusal
  // depends on the number's size, not on whether it has a name.
  EXPECT_EQ(
      BindError("Format", "256"),
      "Failed to convert configuration value '256' at 'Save:Format' to type "
      "'Halvern.Relay.Server.Save.Persistence.SaveFormatId'. The value comes from the file 'config.json'.");
  EXPECT_EQ(BindError("Compression", "Best"),
            "Failed to convert configuration value 'Best' at 'Save:Compression' to type "
            "'System.IO.Compression.CompressionLevel'. The value comes from the file 'config.json'.");
  // The hours field stops at 23; a full day has to be written as "1.00:00:00".
  EXPECT_NE(BindError("ShutdownDrainTimeout", "24:00:00"), "bound");
}

// The stop's time-outs are what it can wait for, checked when bound: -1 ms
// (no limit) or 0 to 4294967294 ms, else a refusal naming the key, the value
// and where it came from.
TEST(SaveOptionsTest, TheStopsTimeOutsAreOnesItCanWaitFor) {
  // Pointers to members let one loop check both time-outs against the same limits.
  const std::pair<std::string, TimeSpan SaveOptions::*> keys[] = {
      {"ShutdownDrainTimeout", &SaveOptions::ShutdownDrainTimeout},
      {"ShutdownFlushTimeout", &SaveOptions::ShutdownFlushTimeout}};
  // The upper limit is 49 days (4'233'600 s) plus 17:02:47.294 (61'367.294 s), which makes
  // 4'294'967.294 s, or 4'294'967'294 ms.
  const std::pair<std::string, std::int64_t> taken[] = {
      {"-00:00:00.001", -1}, {"00:00:00", 0}, {"49.17:02:47.294", 4'294'967'294}};
  for (const auto& [key, member] : keys) {
    SCOPED_TRACE(key);
    for (const auto& [value, ms] : taken)
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(Bind({{"Save:" + key, value}}).*member)
                    .count(),
                ms)
          << value;
    // The first value is one millisecond over the limit and the last one below -1 ms. A plain "-1"
    // means minus one day, not -1 ms, so it is refused too, and the message repeats it as written.
    for (std::string value : {"49.17:02:47.295", "50.00:00:00", "-1", "-00:00:00.002"})
      EXPECT_EQ(
          BindError(key, value),
          "\"Save:" + key + "\" is " + value +
              " in the file 'config.json'; the time-out must be -00:00:00.001 (no limit) or 00:00:00 to "
              "49.17:02:47.294");
  }
}

TEST(SaveOptionsTest, EnvironmentVariablesBindTheSection) {
  // The prefix is stripped, a double underscore separates section from key, and case is ignored.
  // "OTHER=1" lacks the prefix, and the null pointer ends the array.
  const char* env[] = {"RELAY_Save__Compression=Optimal", "RELAY_SAVE__SEGMENTBACKUPS=true", "OTHER=1",
                       nullptr};
  host::ConfigurationBuilder builder;
  builder.Add(std::make_unique<host::EnvironmentConfigurationSource>("RELAY_", env));
  const auto options = SaveOptions::Bind(*builder.Build());
  EXPECT_EQ(options.Compression, CompressionLevel::Optimal);
  EXPECT_TRUE(options.SegmentBackups);
}

TEST(TimeSpanTest, ParsesTheInvariantFormsAndPrintsThem) {
  using host::binder::FormatTimeSpan;
  using host::binder::TryParseTimeSpan;
  struct Case {
    std::string text;
    std::int64_t ticks;
    std::string printed;
  };
  // A lone number is days, and two fields are hours and minutes. For "1.02:03:04.5" the sum is
  // 86'400 + 7'384.5 = 93'784.5 s, or 937'845'000'000 ticks. Printing adds the days only when
  // there are some, and writes a fraction with seven digits.
  const Case cases[] = {
      {"00:05:00", 3'000'000'000, "00:05:00"},
      {"1", 864'000'000'000, "1.00:00:00"},
      {"0", 0, "00:00:00"},
      {"00:30", 18'000'000'000, "00:30:00"},
      {"1.02:03:04.5", 937'845'000'000, "1.02:03:04.5000000"},
      {"-00:00:01", -10'000'000, "-00:00:01"},
      {" 00:00:00.0000001 ", 1, "00:00:00.0000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto span = TryParseTimeSpan(c.text);
    // Must be an ASSERT, because the next lines dereference the optional.
    ASSERT_TRUE(span.has_value());
    EXPECT_EQ(span->count(), c.ticks);
    EXPECT_EQ(FormatTimeSpan(*span), c.printed);
  }
  // Among the refusals are fields past their range (hour 24, minute or second 60), an eighth
  // fraction digit, which is finer than one tick, and a day or a second followed by a dot with
  // nothing after it.
  for (std::string refused : {"5m", "", "24:00", "00:60", "00:00:60", "1.", ":00", "00:00:00.12345678",
                              "1:2:3:4", "abc", "--1", "00:00:00."})
    EXPECT_FALSE(TryParseTimeSpan(refused).has_value()) << refused;
}

TEST(SaveDiagnosticTest, CollectorKeepsRecordingOrderAndValueEquality) {
  SaveDiagnosticCollector collector;
  EXPECT_EQ(collector.Count(), 0u);
  const SaveDiagnostic dropped{SaveDiagnosticPhase::Write, SaveDiagnosticCode::DroppedNonPersistedReference,
                               std::nullopt, 12, std::nullopt};
  collector.Record(dropped);
  collector.Record(dropped);  // the same case twice is two diagnostics
  // A default-constructed id is passed here, which is a present value, unlike the nullopt in the
  // record above.
  collector.Record({SaveDiagnosticPhase::Load,
                    SaveDiagnosticCode::UnknownComponentType,
                    api::PersistentId(),
                    {},
                    std::string("#7")});
  // Stops the test on a wrong count, since the checks below index up to element 2.
  ASSERT_EQ(collector.Count(), 3u);
  EXPECT_EQ(collector.Diagnostics()[0], collector.Diagnostics()[1]);
  EXPECT_FALSE(collector.Diagnostics()[0].PersistentId.has_value());
  EXPECT_EQ(collector.Diagnostics()[0].RuntimeEntityId, 12);
  EXPECT_EQ(ToString(collector.Diagnostics()[2].Code), "UnknownComponentType");
  EXPECT_EQ(ToString(SaveDiagnosticCode::DuplicatePersistentId), "DuplicatePersistentId");
  EXPECT_EQ(ToString(SaveDiagnosticPhase::Load), "Load");
}
