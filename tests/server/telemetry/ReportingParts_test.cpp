// The reporting's parts on their own: the event queue's bounds, the listing
// rules, the ban's banner and state, the icon's checks and its folder, the
// Retry-After and version texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "halvern/logging/LogPipeline.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/server/telemetry/MasterServerReporter.hpp"
#include "halvern/server/telemetry/ServerBanHandler.hpp"
#include "halvern/server/telemetry/ServerIcon.hpp"
#include "halvern/server/telemetry/ServerListing.hpp"
#include "halvern/server/telemetry/TelemetryEventQueue.hpp"

namespace halvern::relay::server {
namespace {

namespace model = masterapi::model;
using Bytes = std::vector<std::uint8_t>;

// The number travels in the player count, so a test can tell which events survived, and in what
// order, from that one field.
model::ServerTelemetryEventDto Numbered(int n) {
  return model::ServerTelemetryEventDto("heartbeat", {}, model::SupportedGame::Vantor, "id", n);
}
std::vector<int> Players(const std::vector<model::ServerTelemetryEventDto>& events) {
  std::vector<int> out;
  for (const auto& e : events) out.push_back(e.Players);
  return out;
}

// Two ways to overflow the queue. Enqueue at the limit drops the oldest event: 501 events numbered
// 0 to 500 leave 1 to 500, so the next one out is 1.
TEST(TelemetryEventQueueTest, KeepsTheNewest500WhenEventsArriveOrABatchGoesBack) {
  TelemetryEventQueue queue;
  for (int i = 0; i < 501; ++i) queue.Enqueue(Numbered(i));
  ASSERT_EQ(queue.Count(), 500u);
  EXPECT_EQ(queue.TakeBatch(1)[0].Players, 1);  // 0 went

  TelemetryEventQueue q2;
  for (int i = 0; i < 450; ++i) q2.Enqueue(Numbered(1000 + i));
  std::vector<model::ServerTelemetryEventDto> batch;
  for (int i = 0; i < 100; ++i) batch.push_back(Numbered(i));
  // A batch that goes back is older than anything queued since, so it returns to the front and the
  // trim falls on its own oldest events. 100 returned and 450 waiting make 550, which is 50 too
  // many, so 0 to 49 go.
  q2.Requeue(batch);
  ASSERT_EQ(q2.Count(), 500u);
  // Asking for more than is held hands over everything, which lets the test look at both ends of
  // the queue and at the seam between positions 49 and 50.
  const auto all = Players(q2.TakeBatch(1000));
  // The last 50 of the batch, then the 450 that were queued.
  EXPECT_EQ(all.front(), 50);
  EXPECT_EQ(all[49], 99);
  EXPECT_EQ(all[50], 1000);
  EXPECT_EQ(all.back(), 1449);
}

// Taking a batch removes it. Of 150 events the first call takes 0 to 99 and the second gets the 50
// left, starting at 100. On an empty queue the result is an empty batch.
TEST(TelemetryEventQueueTest, BatchesTakeTheOldestUpToTheMaximum) {
  TelemetryEventQueue queue;
  for (int i = 0; i < 150; ++i) queue.Enqueue(Numbered(i));
  EXPECT_EQ(queue.TakeBatch(100).size(), 100u);
  const auto rest = queue.TakeBatch(100);
  ASSERT_EQ(rest.size(), 50u);
  EXPECT_EQ(rest.front().Players, 100);
  EXPECT_TRUE(queue.TakeBatch(100).empty());
}

TEST(ServerListRequirementsTest, RefusesWithTheRightLineOrLists) {
  constexpr const char* kMisconfigured =
      "Server list reporting is enabled but misconfigured (Name/MaxPlayers). Not listing.";
  constexpr const char* kNoAddress =
      "Server list reporting is enabled but no public address is configured "
      "(ServerList:PublicHost/PublicPort). Not listing.";
  // Only a fragment of the loopback warning. The lines are looked for inside the message, so the
  // wording around it may change without breaking the test.
  constexpr const char* kLoopback = "loopback";
  struct Case {
    const char* what;
    bool enabled;
    std::string name;
    int max_players;
    std::optional<std::string> host;
    std::optional<int> port;
    bool listed;
    const char* line;  // expected Warning (or a part of it); null: none
  };
  const Case cases[] = {
      {"disabled", false, "n", 8, "203.0.113.5", 7777, false, nullptr},
      {"blank name", true, "   ", 8, "203.0.113.5", 7777, false, kMisconfigured},
      {"no players", true, "n", 0, "203.0.113.5", 7777, false, kMisconfigured},
      {"negative players", true, "n", -1, "203.0.113.5", 7777, false, kMisconfigured},
      {"port 0", true, "n", 8, "203.0.113.5", 0, false, kNoAddress},
      {"port 70000", true, "n", 8, "203.0.113.5", 70000, false, kNoAddress},
      {"no port", true, "n", 8, "203.0.113.5", std::nullopt, false, kNoAddress},
      {"no host", true, "n", 8, std::nullopt, 7777, false, kNoAddress},
      {"localhost", true, "n", 8, "  LocalHost ", 7777, false, kLoopback},
      {"127.0.0.2", true, "n", 8, "127.0.0.2", 7777, false, kLoopback},
      {"::1", true, "n", 8, "::1", 7777, false, kLoopback},
      {"localhost.example", true, "n", 8, "localhost.example", 7777, true, nullptr},
      {"private address", true, "n", 8, "10.0.0.5", 7777, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture for each row, opened before the check runs, so that the record count below
    // belongs to this row alone.
    logging::ScopedLogCapture capture;
    ServerListOptions options;
    options.Enabled = c.enabled;
    options.Name = c.name;
    options.MaxPlayers = c.max_players;
    options.PublicHost = c.host;
    options.PublicPort = c.port;
    EXPECT_EQ(ServerListRequirements::AreMet(options, logging::GetLogger("ListingTest")), c.listed);
    const auto records = capture.Records();
    // A row without a line expects silence at every level, not just no warning. This covers both
    // the disabled server and the ones that are listed.
    if (!c.line) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    // Exactly one line per refusal, even where several settings could be complained about. The
    // assertion also stops the test before records[0] is read from an empty list.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logging::LogLevel::Warning);
    EXPECT_NE(records[0].message.find(c.line), std::string::npos) << records[0].message;
  }
}

TEST(ConfiguredServerListingTest, BuildsTheListingOnceAndAddsOnlyAGivenHash) {
  ServerListOptions options;
  options.Enabled = true;
  options.Name = "Halvern";
  options.MaxPlayers = 16;
  options.PublicHost = " play.example ";
  options.PublicPort = 7777;
  options.Country = "NZ";
  // A missing password and an empty one both mean an open server. A single space counts as a
  // password, so the value is not trimmed first.
  for (const auto& [password, requires_password] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"", false}, {" ", true}}) {
    ServerOptions server;
    server.Password = password;
    ConfiguredServerListing listing(options, server, logging::GetLogger("ListingTest"));
    const auto plain = listing.Current(std::nullopt);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->RequiresPassword, requires_password);
    // The host goes into the listing as configured, spaces included.
    EXPECT_EQ(plain->Host, " play.example ");
    EXPECT_FALSE(plain->IconHashOption.IsSet());
    // The two optional fields differ on purpose: a description that was not configured is still
    // set, with no value, while an icon hash that was not given is not set at all.
    EXPECT_TRUE(plain->DescriptionOption.IsSet());
    EXPECT_FALSE(plain->Description().has_value());
    EXPECT_EQ(plain->Country(), "NZ");
    EXPECT_EQ(listing.Current(std::string("ab12"))->IconHash(), "ab12");
    // A hash given to one call must not linger in the stored listing, so a later call without one
    // has the field unset again.
    EXPECT_FALSE(listing.Current(std::nullopt)->IconHashOption.IsSet());
  }
}

TEST(ServerBanHandlerTest, RecordsTheBanLogsTheBannerAndKicksEveryone) {
  struct Case {
    std::optional<std::string> appeal, reason;
    std::vector<std::string> lines;  // after the leading line break
  };
  const std::string rule(62, '=');
  const std::string notice = "  This server has been banned by Halvern and is refusing all players.";
  // The rows vary which optional lines appear. A missing reason or appeal address leaves out its
  // whole line, and a reason of only blanks is treated like a missing one.
  const Case cases[] = {
      {"https://a.example",
       "cheating",
       {rule, notice, "  Reason: cheating", "  Appeal the ban at https://a.example", rule}},
      {"https://a.example", "  ", {rule, notice, "  Appeal the ban at https://a.example", rule}},
      {std::nullopt, "spam", {rule, notice, "  Reason: spam", rule}},
      {std::nullopt, std::nullopt, {rule, notice, rule}},
  };
  for (const auto& c : cases) {
    logging::ScopedLogCapture capture;
    ServerBanState state;
    int kicks = 0;
    ServerBanHandler handler(
        state, [&] { ++kicks; }, logging::GetLogger("BanTest"));
    EXPECT_FALSE(state.IsBanned());
    handler.Apply(c.appeal, c.reason);
    EXPECT_TRUE(state.IsBanned());
    // The state keeps what it was given, so the blank reason that the banner leaves out is still
    // stored as two spaces.
    EXPECT_EQ(state.Ban(), (ServerBan{c.appeal, c.reason}));
    EXPECT_EQ(kicks, 1);
    const auto records = capture.Records();
    // The whole banner is a single Error record with line breaks inside it, not one record per
    // line.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logging::LogLevel::Error);
    std::string expected;
    // The break comes before each line, so the message starts with one and has none at the end.
    for (const auto& line : c.lines) expected += "\n" + line;
    // The default rendering quotes text values; the file's :lj rendering does not.
    std::string message = records[0].message;
    // Each pass erases one quote and searches again from the start. The string shrinks every time,
    // so the loop ends, and none of the expected lines contains a quote that this could lose.
    for (auto at = message.find('"'); at != std::string::npos; at = message.find('"')) message.erase(at, 1);
    EXPECT_EQ(message, expected);
  }
}

// Set reports whether it took effect. The second ban returns false and leaves the first one's
// values in place.
TEST(ServerBanStateTest, TheFirstBanStays) {
  ServerBanState state;
  EXPECT_TRUE(state.Set({"a", "r"}));
  EXPECT_FALSE(state.Set({"b", "s"}));
  EXPECT_EQ(state.Ban()->AppealUrl, "a");
}

// ---- icon rules -------------------------------------------------------------------

Bytes Png(std::int32_t width, std::int32_t height, std::size_t total = 64) {
  // The PNG signature, then the IHDR chunk's length of 13 and its tag. The two sides that follow
  // are big-endian, so 64 is written as 00 00 00 40. The cast to unsigned lets a negative side be
  // shifted byte by byte.
  Bytes b = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  // The header takes 24 bytes, and the max keeps a smaller total from cutting it. The zero padding
  // only gives the file its size for the limit checks; no image data follows.
  b.resize(std::max(total, b.size()), 0);
  return b;
}
// A JPEG: SOI, an APP0 segment, then a frame header with the given marker.
Bytes Jpeg(std::uint8_t frame, int width, int height) {
  // After APP0, whose length of 4 counts its own two bytes, comes a fill byte 0xFF and then a C4
  // segment. C4 is a Huffman table although its number lies among the frame markers, so a reader
  // that took it for a frame would find the wrong sides.
  Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xFF, 0xC4, 0x00, 0x03, 0x00};
  // The frame segment is 11 bytes long with its length field: precision, height, width, one
  // component and its three bytes. Height comes before width.
  b.insert(b.end(), {0xFF, frame, 0x00, 0x0B, 0x08, static_cast<std::uint8_t>(height >> 8),
                     static_cast<std::uint8_t>(height), static_cast<std::uint8_t>(width >> 8),
                     static_cast<std::uint8_t>(width), 0x01, 0, 0, 0});
  return b;
}
// The tag must have four characters, which is why the lossy one is written with a trailing space.
// The RIFF size field stays zero, and the accepted rows show that the check does not depend on it.
Bytes WebP(const char* tag, std::size_t total = 30) {
  Bytes b = {'R',
             'I',
             'F',
             'F',
             0,
             0,
             0,
             0,
             'W',
             'E',
             'B',
             'P',
             static_cast<std::uint8_t>(tag[0]),
             static_cast<std::uint8_t>(tag[1]),
             static_cast<std::uint8_t>(tag[2]),
             static_cast<std::uint8_t>(tag[3])};
  b.resize(total, 0);
  return b;
}

TEST(ServerIconRulesTest, ChecksFormatSizeAndSides) {
  Bytes vp8x = WebP("VP8X");
  // The extended header stores each side less one, in three little-endian bytes from offsets 24
  // and 27, so 99 stands for 100.
  vp8x[24] = 99;  // 100 wide
  vp8x[27] = 99;  // 100 high
  Bytes vp8l = WebP("VP8L");
  vp8l[20] = 0x2F;
  {
    // The lossless header packs both sides, less one, into 14 bits each after the 0x2F byte: width
    // in the low bits, height above it, written low byte first.
    const std::uint32_t v = (127u) | (127u << 14);  // 128 x 128
    for (int i = 0; i < 4; ++i) vp8l[21 + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  Bytes vp8 = WebP("VP8 ");
  // The lossy header has the start code 9D 01 2A, then two little-endian sides. The top two bits
  // of each are a scale, not size: C8 C0 reads as 0xC0C8, and masked to 14 bits that is 200.
  vp8[23] = 0x9D, vp8[24] = 0x01, vp8[25] = 0x2A, vp8[26] = 200, vp8[27] = 0xC0, vp8[28] = 200, vp8[29] = 0;
  // Two JPEGs that never yield a size. The first reaches its scan (DA) before any frame header;
  // the second declares a 16-byte segment but ends after three of those bytes, so the reader must
  // stop at the end of the data.
  const Bytes jpeg_scan_first = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x04, 0x00, 0x00};
  const Bytes jpeg_cut = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x00};
  struct Case {
    const char* what;
    Bytes bytes;
    ServerIconProblem problem;
    ServerIconFormat format = ServerIconFormat::Png;
    int side = 0;
  };
  // Both limits are inclusive: 64 and 512 pass, 63 and 513 do not, and 262,144 bytes (256 x 1024)
  // pass where one more does not. A PNG side with its top bit set counts as an unreadable header,
  // not as a huge image.
  const Case cases[] = {
      {"empty", {}, ServerIconProblem::Empty},
      {"text", {'h', 'e', 'l', 'l', 'o'}, ServerIconProblem::UnsupportedFormat},
      {"63", Png(63, 63), ServerIconProblem::TooSmall},
      {"513", Png(513, 513), ServerIconProblem::TooBig},
      {"100x80", Png(100, 80), ServerIconProblem::NotSquare},
      {"64", Png(64, 64), ServerIconProblem::None, ServerIconFormat::Png, 64},
      {"512", Png(512, 512), ServerIconProblem::None, ServerIconFormat::Png, 512},
      {"negative width", Png(static_cast<std::int32_t>(0x80000000u), 64),
       ServerIconProblem::UnreadableHeader},
      {"exactly 256 KiB", Png(64, 64, 262'144), ServerIconProblem::None, ServerIconFormat::Png, 64},
      {"one byte over", Png(64, 64, 262'145), ServerIconProblem::TooLarge},
      {"baseline jpeg", Jpeg(0xC0, 96, 96), ServerIconProblem::None, ServerIconFormat::Jpeg, 96},
      {"progressive jpeg", Jpeg(0xC2, 96, 96), ServerIconProblem::None, ServerIconFormat::Jpeg, 96},
      {"jpeg scan first", jpeg_scan_first, ServerIconProblem::UnreadableHeader},
      {"jpeg cut short", jpeg_cut, ServerIconProblem::UnreadableHeader},
      {"webp 29 bytes", WebP("VP8X", 29), ServerIconProblem::UnreadableHeader},
      {"webp other tag", WebP("ALPH"), ServerIconProblem::UnreadableHeader},
      {"webp extended", vp8x, ServerIconProblem::None, ServerIconFormat::WebP, 100},
      {"webp lossless", vp8l, ServerIconProblem::None, ServerIconFormat::WebP, 128},
      {"webp lossy", vp8, ServerIconProblem::None, ServerIconFormat::WebP, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [problem, info] = ServerIconRules::Check(c.bytes);
    EXPECT_EQ(problem, c.problem);
    // The refused rows leave format and side at their defaults, so the details are compared only
    // where the icon was accepted.
    if (c.problem == ServerIconProblem::None) {
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(*info, (ServerIconInfo{c.format, c.side, c.side}));
    }
  }
}

// Gives each test its own folder under the temp directory, named with a new Guid so that runs side
// by side do not meet, and removes it afterwards.
class ServerIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ =
        std::filesystem::temp_directory_path() / ("halvern-icon-" + native::Guid::NewGuid().ToString('N'));
    std::filesystem::create_directories(base_ / "branding");
  }
  void TearDown() override { std::filesystem::remove_all(base_); }
  void Write(const char* name, const Bytes& bytes) {
    // The stream is a temporary, so it is closed at the end of the statement and the bytes are on
    // disk before the test asks for the icon.
    std::ofstream(base_ / "branding" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<std::string> Warnings(const logging::ScopedLogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.Records())
      if (r.level == logging::LogLevel::Warning) out.push_back(r.message);
    return out;
  }
  std::filesystem::path base_;
};

TEST_F(ServerIconTest, NoFileIsQuietAndAFileAddedLaterIsPickedUp) {
  logging::ScopedLogCapture capture;
  // Made while the folder is still empty. The same object must find the file written later, which
  // shows that Current looks at the folder again rather than only once at the start.
  ServerIcon icon(base_, logging::GetLogger("IconTest"));
  EXPECT_FALSE(icon.Current().has_value());
  EXPECT_TRUE(capture.Records().empty());
  const Bytes png = Png(64, 64);
  Write("icon.png", png);
  const auto loaded = icon.Current();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded->Data, png);
  EXPECT_EQ(loaded->Hash, ServerIcon::Sha256Hex(png));
  EXPECT_EQ(loaded->Info.ContentType(), "image/png");
  // Unchanged files: the same result and no second line.
  const auto count = capture.Records().size();
  EXPECT_EQ(icon.Current()->Hash, loaded->Hash);
  EXPECT_EQ(capture.Records().size(), count);
}

TEST_F(ServerIconTest, RefusalsNameTheirReasonOnce) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, Bytes>> files;
    const char* reason;
  };
  // The format is judged by content, not by name, so a JPEG called icon.png is refused. The size
  // in the message is in whole KiB, so 262,145 bytes reads as 256. With two icons the count is
  // what gets reported, whatever the files hold.
  const Case cases[] = {
      {"two icons",
       {{"icon.png", Png(64, 64)}, {"icon.webp", WebP("VP8X")}},
       "there is more than one icon (icon.png, icon.webp), keep one"},
      {"empty", {{"icon.png", {}}}, "icon.png is empty"},
      {"jpeg named png",
       {{"icon.png", Jpeg(0xC0, 96, 96)}},
       "icon.png holds a Jpeg image, rename it to match"},
      {"oversized", {{"icon.png", Png(64, 64, 262'145)}}, "icon.png is 256 KiB, over the 256 KiB limit"},
      {"too small", {{"icon.jpg", Jpeg(0xC0, 63, 63)}}, "icon.jpg is smaller than 64x64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one fixture folder, so it is emptied first; a file left from the row before
    // would turn the next one into a case of two icons.
    std::filesystem::remove_all(base_ / "branding");
    std::filesystem::create_directories(base_ / "branding");
    for (const auto& [name, bytes] : c.files) Write(name, bytes);
    logging::ScopedLogCapture capture;
    ServerIcon icon(base_, logging::GetLogger("IconTest"));
    EXPECT_FALSE(icon.Current().has_value());
    // Asked twice on purpose: the second refusal of the same files must add no second warning.
    EXPECT_FALSE(icon.Current().has_value());
    const auto warnings = Warnings(capture);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("branding"), std::string::npos);
    EXPECT_NE(warnings[0].find(c.reason), std::string::npos) << warnings[0];
  }
}

TEST(RetryAfterTest, ReadsSecondsAndHttpDates) {
  // A fixed noon at offset zero, so the results, which are in milliseconds, do not depend on the
  // clock: 12:00:30 is 30,000 away.
  const json::DateTimeOffset now{*json::TicksFromParts({2026, 12, 26, 12, 0, 0, 0}), 0};
  EXPECT_EQ(ParseRetryAfter("120", now), 120'000);
  EXPECT_EQ(ParseRetryAfter(" 0 ", now), 0);
  EXPECT_EQ(ParseRetryAfter("Sat, 26 Dec 2026 12:00:30 GMT", now), 30'000);
  EXPECT_EQ(ParseRetryAfter("Sat, 26 Dec 2026 11:00:00 GMT", now), 0);  // in the past: at once
  // Too many digits for 64 bits still gives a very long wait, above 2^40 ms or about 34 years,
  // instead of wrapping round or counting as unreadable.
  EXPECT_GT(*ParseRetryAfter("99999999999999999999999", now), std::int64_t{1} << 40);
  EXPECT_FALSE(ParseRetryAfter("", now).has_value());
  // A negative number is refused, unlike a date in the past, which means no wait.
  EXPECT_FALSE(ParseRetryAfter("-5", now).has_value());
  EXPECT_FALSE(ParseRetryAfter("soon", now).has_value());
}

TEST(FormatVersionTest, DropsBuildMetadataOrUsesTheNumericVersion) {
  EXPECT_EQ(FormatVersion(std::string("1.4.2+abc123"), std::nullopt), "1.4.2");
  // Blank text counts as none, so the numeric version is used, and its fourth part, 0, is not
  // shown. With neither source the result is an empty string.
  EXPECT_EQ(FormatVersion(std::string("  "), std::vector<int>{1, 4, 2, 0}), "1.4.2");
  EXPECT_EQ(FormatVersion(std::nullopt, std::vector<int>{1, 4, 2, 0}), "1.4.2");
  EXPECT_EQ(FormatVersion(std::nullopt, std::nullopt), "");
}

}  // namespace
}  // namespace halvern::relay::server
