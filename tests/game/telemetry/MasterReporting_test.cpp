// The shipped composition (the shared composed-server fixture) reporting to
// the stand-in master server, with test clients over loopback and a manual
// clock driving the reporting loop: the first batch, player events, the
// heartbeat interval, resends, the remote ban, and the server icon.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TempFolder.hpp"
#include "composedserver/ComposedServer.hpp"
#include "halvern/ProductVersion.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/server/network/PeerManager.hpp"
#include "halvern/server/telemetry/MasterServerReporter.hpp"
#include "halvern/server/telemetry/ServerBanState.hpp"
#include "halvern/server/telemetry/ServerIcon.hpp"
#include "halvern/server/telemetry/ServerIconUploader.hpp"
#include "halvern/server/telemetry/ServerInfoHolder.hpp"
#include "halvern/server/telemetry/TelemetryEventQueue.hpp"
#include "masterstandin/ManualReportingClock.hpp"
#include "masterstandin/StandInMaster.hpp"
#include "relayclient/RelayTestClient.hpp"

namespace halvern::relay::server::vantor {
namespace {

using namespace std::chrono_literals;
using test::ManualReportingClock;
using test::StandInMaster;
namespace json = boost::json;
using Settings = relay::testing::ComposedServerOptions::Settings;

// Polls on the real steady clock every 5 ms while the reporting loop runs on the manual one. A
// time-out gives false instead of failing the test itself, so callers wrap the call in
// ASSERT_TRUE.
template <class F>
bool WaitFor(F condition, std::chrono::milliseconds timeout = 10s) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline: a condition that turned true during the final sleep still
  // counts, and a zero timeout still evaluates it once.
  return condition();
}

// A 64x64 PNG as far as its header goes (the rest is never decoded).
std::vector<std::uint8_t> PngBytes(std::uint32_t side, std::size_t total = 200) {
  // Sixteen bytes come before the dimensions, so the width starts at offset 16 and the height at
  // offset 20.
  std::vector<std::uint8_t> b = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,
                                 0,    0,    0,    13,   'I',  'H',  'D',  'R'};
  // Width, then height, high byte first as PNG stores them: a side of 64 becomes 0, 0, 0, 64.
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(side >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(side >> shift));
  // Pads up to `total` bytes with a repeating pattern, e.g. index 24 gives 168 and index 40 gives
  // 280, stored as 24. A `total` below 24 adds nothing and cuts nothing, so the header stays
  // whole.
  for (std::size_t i = b.size(); i < total; ++i) b.push_back(static_cast<std::uint8_t>(i * 7));
  return b;
}

// What a reporting server needs before its start: a program folder of its
// own (with the icon, when given) and the manual clock.
struct ReportingParts {
  // Runs after the member initialisers, so `folder` already exists on disk here although it is
  // declared further down. Without an icon the "branding" folder is not created either.
  explicit ReportingParts(const std::optional<std::vector<std::uint8_t>>& icon) {
    if (!icon) return;
    std::filesystem::create_directories(folder.Path() / "branding");
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before the server is constructed.
    std::ofstream(folder.Path() / "branding" / "icon.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(icon->data()), static_cast<std::streamsize>(icon->size()));
  }
  testsupport::TempFolder folder{"program"};
  std::shared_ptr<ManualReportingClock> clock = std::make_shared<ManualReportingClock>();
};

// The shipped composition (the shared fixture) reporting to `master` from
// its program folder, on the manual clock, with the log lines from the start on.
class ReportingServer : private ReportingParts, public relay::testing::ComposedServer {
 public:
  // ReportingParts is the first base, so its folder and clock exist before Options() reads them
  // and are destroyed after ComposedServer. Swapping the two bases would hand uninitialised
  // members to Options(). A null `info` keeps the composed server's own label holder.
  ReportingServer(StandInMaster& master, Settings extra = {},
                  const std::optional<std::vector<std::uint8_t>>& icon = std::nullopt,
                  std::shared_ptr<IServerInfoHolder> info = nullptr)
      : ReportingParts(icon),
        ComposedServer(Options(master, std::move(extra), folder.Path(), clock, std::move(info))) {}

  ManualReportingClock& Clock() { return *clock; }
  const std::filesystem::path& Folder() const { return folder.Path(); }
  // Once the reporting loop waits on the clock for its first pass.
  bool WaitRunning() { return ComposedServer::WaitRunning() && clock->WaitForWaits(1); }
  // Once `count` events wait for the next pass. A player's event is queued
  // after its welcome is sent and after the peer count drops, so a pass run
  // on either sign alone can miss it.
  bool WaitQueued(std::size_t count) {
    // Fetched once, while the count is read again at every poll. The lambda may capture the
    // pointer by reference because WaitFor returns before it goes out of scope.
    auto queue = Get<TelemetryEventQueue>();
    return WaitFor([&] { return queue->Count() >= count; });
  }

 private:
  static relay::testing::ComposedServerOptions Options(StandInMaster& master, Settings extra,
                                                       const std::filesystem::path& folder,
                                                       std::shared_ptr<ManualReportingClock> clock,
                                                       std::shared_ptr<IServerInfoHolder> info) {
    relay::testing::ComposedServerOptions options;
    options.settings = {{"MasterServerUrl", master.BaseUrl()}};
    // The test's settings follow the master's URL in the list, in the order the test gave them.
    options.settings.insert(options.settings.end(), extra.begin(), extra.end());
    // The callback owns its copies of both pointers, so it does not depend on this function's
    // parameters still being alive when the composition runs it.
    options.after = [clock = std::move(clock), info = std::move(info)](host::ServiceCollection& s) {
      s.AddInstance<IReportingClock>(clock);
      // Registered on request only; a null instance here would take the place of the fallback that
      // the "composed holder" case checks.
      if (info) s.AddInstance<IServerInfoHolder>(info);
    };
    options.program_folder = folder;
    // Some tests look for Debug lines, such as the one for a rejected batch, so the capture has to
    // reach below the warnings.
    options.capture_logs = logging::LogLevel::Verbose;
    return options;
  }
};

// Shares one TestPki among the tests of a suite, while each test builds its own master and server.
// Tests declare the master before the server, so the server is destroyed first and its master
// outlives it.
class MasterReportingTest : public ::testing::Test {
 protected:
  // PlayerEventsTest inherits this, so the pair runs once for each of the two suites on the same
  // static pointer. That works because suites run one after another and the teardown resets the
  // pointer to null.
  static void SetUpTestSuite() { pki_ = new test::TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // The telemetry uploads the master has received, each as its list of events.
  static std::vector<std::vector<json::object>> Batches(StandInMaster& master) {
    // Rebuilt from the master's whole request log at every call, in order of arrival. A resent
    // batch appears again as an entry of its own, so index 1 means the second upload, not the
    // second distinct batch.
    std::vector<std::vector<json::object>> out;
    for (const auto& r : master.Requests()) {
      // Icon uploads land in the same request log and have no event list to parse.
      if (r.target != "/api/telemetry/events") continue;
      std::vector<json::object> events;
      // Kept in a named variable because the loop below walks a reference into it; a temporary
      // could be destroyed before the first event is read.
      const json::value body = json::parse(r.body);
      // A body without an "events" array throws here, which fails the test rather than passing as
      // an empty batch.
      for (const auto& e : body.as_object().at("events").as_array()) events.push_back(e.as_object());
      out.push_back(std::move(events));
    }
    return out;
  }
  // Keeps the order of the events, so comparing the result with a list checks order and count as
  // well as the names.
  static std::vector<std::string> Names(const std::vector<json::object>& batch) {
    std::vector<std::string> names;
    for (const auto& e : batch) names.emplace_back(e.at("event").as_string());
    return names;
  }
  static std::vector<test::TestHttpRequest> IconUploads(StandInMaster& master) {
    std::vector<test::TestHttpRequest> out;
    for (const auto& r : master.Requests())
      if (r.target == "/api/serverlist/icon") out.push_back(r);
    return out;
  }
  // Waits for at least `count` uploads, so a later one does not make it fail. An upload counts
  // once the master has received it, even when its answer is held back.
  static bool WaitBatches(StandInMaster& master, std::size_t count) {
    return WaitFor([&] { return Batches(master).size() >= count; });
  }

  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite, and null outside
  // that span.
  static test::TestPki* pki_;
};

test::TestPki* MasterReportingTest::pki_ = nullptr;

// Turns the server listing on. The icon tests need it because the icon's hash travels inside the
// heartbeat's "listing" object, which is null for an unlisted server.
const Settings kListed = {{"ServerList:Enabled", "true"},
                          {"ServerList:Name", "Halvern test"},
                          {"ServerList:MaxPlayers", "8"},
                          {"ServerList:PublicHost", "203.0.113.5"},
                          {"ServerList:PublicPort", "7777"}};

TEST_F(MasterReportingTest, FirstBatchHoldsTheStartAndAHeartbeatWithTheServersId) {
  StandInMaster master(*pki_, StandInMaster::Mode::PlainHttp);
  ReportingServer server(master);
  ASSERT_TRUE(server.WaitRunning());
  ASSERT_TRUE(WaitBatches(master, 1));
  const auto batches = Batches(master);
  ASSERT_EQ(Names(batches[0]), (std::vector<std::string>{"server_started", "heartbeat"}));
  // These references point into the local copy `batches`, so uploads that arrive later cannot
  // disturb them.
  const auto& started = batches[0][0];
  const auto& heartbeat = batches[0][1];
  EXPECT_EQ(started.at("game").as_string(), "Vantor");
  EXPECT_EQ(started.at("players").as_int64(), 0);
  EXPECT_TRUE(started.at("mods").as_array().empty());
  // The key is absent from the start's event, whereas the heartbeat below has the key with a null
  // value; the two are checked differently on purpose.
  EXPECT_FALSE(started.contains("listing"));
  // The build's version, in every event.
  EXPECT_EQ(started.at("version").as_string(), kProductVersion);
  EXPECT_EQ(heartbeat.at("version").as_string(), kProductVersion);
  // Not listed: the heartbeat carries a null listing.
  EXPECT_TRUE(heartbeat.at("listing").is_null());
  // The id in the file is the one in every event and in the header.
  std::ifstream in(server.Folder() / "data" / "serverlist-uuid");
  // Reads the file to its end without trimming, so the comparison also requires that nothing, not
  // even a newline, follows the id.
  std::string id((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(started.at("serverId").as_string(), id);
  EXPECT_EQ(master.Requests()[0].Header("x-nv-server-id"), id);
}

// The hosting platform's "mode" and "region" labels go into every event; the
// composed server has none, so the listing's game mode and a null region go.
TEST_F(MasterReportingTest, GamemodeAndRegionComeFromThePlatformsLabelsElseTheFallbacks) {
  const Settings game_mode = {{"ServerList:Gamemode", "co-op"}};
  struct Case {
    const char* name;
    // Null means no replacement is registered, so the composed server's own holder answers.
    std::shared_ptr<IServerInfoHolder> info;
    std::string gamemode;
    std::optional<std::string> region;
  };
  const Case cases[] = {
      {"composed holder", nullptr, "co-op", std::nullopt},
      {"both labels",
       std::make_shared<ServerInfoHolder>(ServerInfoHolder::Map{{"mode", "pvp"}, {"region", "EuWest"}},
                                          ServerInfoHolder::Map{}),
       "pvp", "EuWest"},
      {"region only",
       std::make_shared<ServerInfoHolder>(ServerInfoHolder::Map{{"region", "UsEast"}},
                                          ServerInfoHolder::Map{}),
       "co-op", "UsEast"},
  };
  // A fresh master and server for each case, since the labels are fixed when the server is
  // composed. In "region only" the missing "mode" label falls back to the setting, giving "co-op"
  // next to "UsEast".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInMaster master(*pki_, StandInMaster::Mode::PlainHttp);
    ReportingServer server(master, game_mode, std::nullopt, c.info);
    ASSERT_TRUE(server.WaitRunning());
    ASSERT_TRUE(WaitBatches(master, 1));
    const auto batch = Batches(master)[0];
    ASSERT_EQ(Names(batch), (std::vector<std::string>{"server_started", "heartbeat"}));
    for (const auto& event : batch) {
      EXPECT_EQ(event.at("gamemode").as_string(), c.gamemode);
      // An unknown region must be sent as null rather than left out; the check also keeps the at()
      // calls below from throwing.
      ASSERT_TRUE(event.contains("region"));
      if (c.region)
        EXPECT_EQ(event.at("region").as_string(), *c.region);
      else
        EXPECT_TRUE(event.at("region").is_null());
    }
  }
}

// Runs the same scenario once for each telemetry mode. The parameter is the literal text of the
// "Telemetry:Mode" setting.
class PlayerEventsTest : public MasterReportingTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PlayerEventsTest, JoinAndLeaveGoOutWithTheNextPassInTheModesDetail) {
  // Converted to std::string first, because comparing two `const char*` values would compare
  // addresses rather than text.
  const bool full = std::string(GetParam()) == "Full";
  StandInMaster master(*pki_, StandInMaster::Mode::PlainHttp);
  ReportingServer server(master, {{"Telemetry:Mode", GetParam()}});
  ASSERT_TRUE(server.WaitRunning());
  ASSERT_TRUE(WaitBatches(master, 1));

  const native::Guid user = native::Guid::NewGuid();
  testing::RelayTestClient client;
  ASSERT_NO_THROW(server.JoinAs(client, user));
  // The first batch has already gone out, so the one event waiting here is the join. Stepping the
  // clock earlier could run the pass before it is queued and leave the second batch missing.
  ASSERT_TRUE(server.WaitQueued(1));
  ASSERT_TRUE(server.Clock().Step(2'000));
  ASSERT_TRUE(WaitBatches(master, 2));
  auto batch = Batches(master)[1];
  ASSERT_EQ(Names(batch), std::vector<std::string>{"player_joined"});
  // The joining player is already counted in their own event; the leave event below reports 0,
  // without the player who left.
  EXPECT_EQ(batch[0].at("players").as_int64(), 1);
  EXPECT_TRUE(batch[0].at("reason").is_null());
  // "Full" sends the player's id, while "Basic" keeps the key and sends null. The leave event
  // follows the same rule.
  if (full)
    EXPECT_EQ(batch[0].at("userGuid").as_string(), user.ToString('D'));
  else
    EXPECT_TRUE(batch[0].at("userGuid").is_null());

  client.Close();
  // First the peer count must drop, then the event must reach the queue; the second wait covers
  // the gap between the two.
  ASSERT_TRUE(WaitFor([&] { return server.Get<PeerManager>()->ConnectedCount() == 0; }));
  ASSERT_TRUE(server.WaitQueued(1));
  ASSERT_TRUE(server.Clock().Step(2'000));
  ASSERT_TRUE(WaitBatches(master, 3));
  batch = Batches(master)[2];
  ASSERT_EQ(Names(batch), std::vector<std::string>{"player_left"});
  EXPECT_EQ(batch[0].at("players").as_int64(), 0);
  EXPECT_EQ(batch[0].at("reason").as_string(), "RemoteConnectionClose");
  if (full)
    EXPECT_EQ(batch[0].at("userGuid").as_string(), user.ToString('D'));
  else
    EXPECT_TRUE(batch[0].at("userGuid").is_null());
}

// Each value becomes a test instance of its own, so a failure shows which mode broke.
INSTANTIATE_TEST_SUITE_P(Modes, PlayerEventsTest, ::testing::Values("Full", "Basic"));

TEST_F(MasterReportingTest, AChangedIntervalAppliesFromTheHeartbeatAfterNext) {
  StandInMaster master(*pki_, StandInMaster::Mode::PlainHttp);
  // Meets the first upload. The interval it carries is stored at once, but the next heartbeat has
  // been scheduled by then.
  master.Script(StandInMaster::Json(200, R"({"nextHeartbeatIn":30})"));
  ReportingServer server(master);
  ASSERT_TRUE(server.WaitRunning());
  ASSERT_TRUE(WaitBatches(master, 1));
  EXPECT_EQ(server.Get<MasterServerReporter>()->HeartbeatIntervalSeconds(), 30);

  // Seconds since the start at which a heartbeat went out, over 100 s of passes.
  std::vector<int> heartbeats;
  // Skips the first batch, whose heartbeat belongs to second 0 and not to the measured passes.
  std::size_t seen = 1;
  // Fifty passes of 2 s. Heartbeats fall due at 60 and at 60 + 30 = 90; the one after that would
  // be at 120, past the end of the loop.
  for (int t = 2; t <= 100; t += 2) {
    ASSERT_TRUE(server.Clock().Step(2'000));
    const auto batches = Batches(master);
    // `seen` carries over between passes, so each batch is credited once, to the pass after which
    // it first showed up. The batches are read right after Step() without another wait, so the
    // times rely on Step() covering the pass's upload.
    for (; seen < batches.size(); ++seen)
      for (const auto& name : Names(batches[seen]))
        if (name == "heartbeat") heartbeats.push_back(t);
  }
  // The one due at 60 s was scheduled with the old interval; 30 s from then on.
  EXPECT_EQ(heartbeats, (std::vector<int>{60, 90}));
}

TEST_F(MasterReportingTest, TheIntervalIsClampedToTheConfiguredRange) {
  StandInMaster master(*pki_, StandInMaster::Mode::PlainHttp);
  // One answer below the range and one far above it: 1 is raised to the minimum of 20, and
  // 2147483647, the largest 32-bit signed value, is lowered to 600.
  master.Script(StandInMaster::Json(200, R"({"nextHeartbeatIn":1})"));
  master.Script(StandInMaster::Json(200, R"({"nextHeartbeatIn":2147483647})"));
  ReportingServer server(master,
                         {{"Telemetry:MinHeartbeatSeconds", "20"}, {"Telemetry:MaxHeartbeatSeconds", "600"}});
  ASSERT_TRUE(server.WaitRunning());
  ASSERT_TRUE(WaitBatches(master, 1));
  EXPECT_EQ(server.Get<MasterServerReporter>()->HeartbeatIntervalSeconds(), 20);
  // The next heartbeat (due at 60 s) carries the second answer.
  for (int t = 2; t <= 60; t += 2) ASSERT_TRUE(server.Clock().Step(2'000));
  ASSERT_TRUE(WaitBatches(master, 2));
  EXPECT_EQ(server.Get<MasterServerReporter>()->HeartbeatIntervalSeconds(), 600);
}

TEST_F(MasterReportingTest, A503IsResentFirstAtTheNextPassAndWarnsOnce) {
  StandInMaster master(*pki_, StandInMaster::Mode::PlainHttp);
  // Two refusals in a row: the uploads at 0 s and 2 s fail and the one at 4 s gets through, which
  // makes three uploads of one batch.
  master.Script(StandInMaster::Json(503, "{}"));
  master.Script(StandInMaster::Json(503, "{}"));
  ReportingServer server(master);
  ASSERT_TRUE(server.WaitRunning());
  ASSERT_TRUE(WaitBatches(master, 1));
  ASSERT_TRUE(server.Clock().Step(2'000));
  ASSERT_TRUE(server.Clock().Step(2'000));
  ASSERT_TRUE(WaitBatches(master, 3));
  const auto batches = Batches(master);
  // Every upload must hold the same two events in the same order, so a resend neither loses,
  // repeats nor reorders them.
  for (const auto& batch : batches)
    EXPECT_EQ(Names(batch), (std::vector<std::string>{"server_started", "heartbeat"}));
  int warnings = 0;
  for (const auto& r : server.Logs())
    if (r.message_template == "Lost connection to the master server ({Reason}). Retrying.") ++warnings;
  // Two failed uploads but a single warning: the line marks the loss of the connection, not each
  // failed attempt.
  EXPECT_EQ(warnings, 1);
}

// Platform labels that fail on the given calls (counted from 1): the
// reporting loop fails while it builds an event.
class FailingLabels final : public IServerInfoHolder {
 public:
  explicit FailingLabels(std::vector<int> failing) : failing_(std::move(failing)) {}
  std::optional<std::string> Label(std::string_view) const override {
    // The pre-increment makes the first call number 1, matching the numbers in `failing_`.
    const int call = ++calls_;
    if (std::find(failing_.begin(), failing_.end(), call) != failing_.end())
      throw std::runtime_error("labels unavailable");
    // No label, so events that do get built use the fallbacks.
    return std::nullopt;
  }
  std::optional<std::string> Annotation(std::string_view) const override { return std::nullopt; }
  std::int32_t PlayerCapacity() const override { return -1; }

 private:
  std::vector<int> failing_;
  // Mutable because Label() is const, and atomic so that counting stays correct whichever thread
  // asks.
  mutable std::atomic<int> calls_{0};
};

// The start's event takes calls 1 and 2, each heartbeat the next two: the
// first heartbeat fails, and so does the one of the first restart.
TEST_F(MasterReportingTest, AFailedLoopWarnsAtOnceAndStartsAgainAfterABackOff) {
  StandInMaster master(*pki_, StandInMaster::Mode::PlainHttp);
  // Call 3 fails the first heartbeat at its first label, so its second label is never asked for.
  // After the restart, call 4 fails the next heartbeat the same way, and from call 5 on the labels
  // answer.
  ReportingServer server(master, {}, std::nullopt, std::make_shared<FailingLabels>(std::vector<int>{3, 4}));
  auto warnings = [&] {
    std::vector<std::int64_t> delays;
    for (const auto& r : server.Logs())
      if (r.message_template ==
          "The master-server reporting loop failed ({Reason}); it starts again in {Seconds} s.") {
        EXPECT_EQ(r.level, logging::LogLevel::Warning);
        EXPECT_NE(r.message.find("labels unavailable"), std::string::npos) << r.message;
        // std::get throws if the delay was logged as another type, so this also fixes the
        // property's type.
        delays.push_back(std::get<std::int64_t>(*r.Find("Seconds")));
      }
    return delays;
  };
  // The loop waits out its back-off on the reporting clock.
  ASSERT_TRUE(server.WaitRunning());
  // Read without waiting: the warning has to be logged before the loop starts to wait out its
  // back-off.
  EXPECT_EQ(warnings(), (std::vector<std::int64_t>{2}));
  ASSERT_TRUE(server.Clock().Step(2'000));
  EXPECT_EQ(warnings(), (std::vector<std::int64_t>{2, 4}));
  // The start's event was built before the failures but has not been sent; it must survive both
  // restarts in the queue.
  EXPECT_TRUE(Batches(master).empty());
  ASSERT_TRUE(server.Clock().Step(4'000));
  // Reporting goes on: the start's event once, then the heartbeat.
  ASSERT_TRUE(WaitBatches(master, 1));
  EXPECT_EQ(Names(Batches(master)[0]), (std::vector<std::string>{"server_started", "heartbeat"}));
  ASSERT_TRUE(server.Clock().Step(2'000));
  // One more pass after the recovery adds no warning.
  EXPECT_EQ(warnings().size(), 2u);
}

TEST_F(MasterReportingTest, A503WithRetryAfterHoldsTheResendUntilThen) {
  StandInMaster master(*pki_, StandInMaster::Mode::PlainHttp);
  auto busy = StandInMaster::Json(503, "{}");
  // Nine seconds fall between two passes, so the resend waits for the first pass after them, at 10
  // s, and not for second 9 itself.
  busy.headers.emplace_back("Retry-After", "9");
  master.Script(busy);
  ReportingServer server(master);
  ASSERT_TRUE(server.WaitRunning());
  ASSERT_TRUE(WaitBatches(master, 1));
  // Passes at 2, 4, 6 and 8 s send nothing; the one at 10 s sends the batch again.
  for (int t = 2; t <= 8; t += 2) {
    ASSERT_TRUE(server.Clock().Step(2'000));
    EXPECT_EQ(Batches(master).size(), 1u) << "at " << t << " s";
  }
  ASSERT_TRUE(server.Clock().Step(2'000));
  ASSERT_TRUE(WaitBatches(master, 2));
  EXPECT_EQ(Names(Batches(master)[1]), (std::vector<std::string>{"server_started", "heartbeat"}));
}

TEST_F(MasterReportingTest, RejectedBatchesAreDroppedWithADebugLineAndSendingGoesOn) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string reason;  // the logged reason
  };
  const std::string long_body(600, 'x');
  const Case cases[] = {
      {"400", 400, long_body, std::string(500, 'x') + "..."},
      {"403 not banned", 403, R"({"banned":false,"appealUrl":"u"})", R"({"banned":false,"appealUrl":"u"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StandInMaster master(*pki_, StandInMaster::Mode::PlainHttp);
    // Scripted for the first upload alone, so the join's batch meets a different answer.
    master.Script(StandInMaster::Json(c.status, c.body));
    ReportingServer server(master);
    ASSERT_TRUE(server.WaitRunning());
    ASSERT_TRUE(WaitBatches(master, 1));
    testing::RelayTestClient client;
    ASSERT_NO_THROW(server.Join(client));
    ASSERT_TRUE(server.WaitQueued(1));
    ASSERT_TRUE(server.Clock().Step(2'000));
    ASSERT_TRUE(WaitBatches(master, 2));
    // The dropped batch is not sent again; the next one goes out.
    EXPECT_EQ(Names(Batches(master)[1]), std::vector<std::string>{"player_joined"});
    EXPECT_FALSE(server.Get<IServerBanState>()->IsBanned());
    int lines = 0;
    for (const auto& r : server.Logs())
      if (r.message_template ==
          "The master server rejected {Count} telemetry events with {StatusCode}: {Reason}") {
        ++lines;
        EXPECT_EQ(r.level, logging::LogLevel::Debug);
        EXPECT_NE(r.message.find(std::to_string(c.status)), std::string::npos);
        const auto* reason = r.Find("Reason");
        // Ends the test here if the property is missing, because the next line dereferences the
        // pointer.
        ASSERT_NE(reason, nullptr);
        EXPECT_EQ(std::get<std::string>(*reason), c.reason);
      }
    EXPECT_EQ(lines, 1);
    client.Close();
  }
}

TEST_F(MasterReportingTest, ABanDisconnectsThePlayersRefusesNewOnesAndEndsReporting) {
  StandInMaster master(*pki_, StandInMaster::Mode::PlainHttp);
  // Accepts the first batch, so that the ban meets the second one, when a player is already
  // connected.
  master.Script(StandInMaster::Json(200, R"({"nextHeartbeatIn":60})"));
  master.Script(StandInMaster::Json(
      403, R"({"banned":true,"appealUrl":"https://appeal.example/servers","reason":"cheating"})"));
  ReportingServer server(master);
  ASSERT_TRUE(server.WaitRunning());
  ASSERT_TRUE(WaitBatches(master, 1));

  testing::RelayTestClient client;
  ASSERT_NO_THROW(server.Join(client));
  ASSERT_TRUE(server.WaitQueued(1));
  ASSERT_TRUE(server.Clock().Step(2'000));  // the join's batch meets the ban
  const auto kicked = client.WaitDisconnect();
  ASSERT_TRUE(kicked.has_value());
  // The player who is thrown out and the one refused later must both get this same one-byte
  // payload.
  EXPECT_EQ(kicked->Data, std::vector<std::uint8_t>{9});
  const auto ban = server.Get<IServerBanState>()->Ban();
  ASSERT_TRUE(ban.has_value());
  EXPECT_EQ(ban->Reason, "cheating");
  EXPECT_EQ(ban->AppealUrl, "https://appeal.example/servers");

  testing::RelayTestClient late;
  late.Connect(server.Port(), server.Admit());
  const auto refused = late.WaitDisconnect();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Data, std::vector<std::uint8_t>{9});

  const std::size_t sent = master.Requests().size();
  // The start's batch and the join's batch; the ban must not have caused a resend or a
  // "player_left" upload.
  EXPECT_EQ(sent, 2u);
  // Far enough for two heartbeats at the 60 s interval. Advance() rather than Step(), since
  // reporting has ended and no further pass is expected.
  server.Clock().Advance(120'000);
  // An upload that must not happen cannot be waited for, so a short real pause gives a stray one
  // time to arrive.
  std::this_thread::sleep_for(100ms);
  server.Stop();
  // No heartbeat, no player event, no "server_stopped".
  EXPECT_EQ(master.Requests().size(), sent);
  bool banner = false;
  for (const auto& r : server.Logs())
    if (r.level == logging::LogLevel::Error && r.message.find("cheating") != std::string::npos &&
        r.message.find("https://appeal.example/servers") != std::string::npos)
      banner = true;
  EXPECT_TRUE(banner);
}

TEST_F(MasterReportingTest, StopSendsServerStoppedBehindWhatIsQueued) {
  StandInMaster master(*pki_, StandInMaster::Mode::PlainHttp);
  ReportingServer server(master);
  ASSERT_TRUE(server.WaitRunning());
  ASSERT_TRUE(WaitBatches(master, 1));
  // The batches are read straight afterwards, so this relies on Stop() returning only once the
  // last upload has reached the master.
  server.Stop();
  const auto batches = Batches(master);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(Names(batches[1]), std::vector<std::string>{"server_stopped"});
}

TEST_F(MasterReportingTest, StopGivesUpOnAMasterThatDoesNotAnswerWithinTheBudget) {
  StandInMaster master(*pki_, StandInMaster::Mode::PlainHttp);
  // Takes up the first upload, so that the held answer meets the next one, which is sent by the
  // stop.
  master.Script(StandInMaster::Json(200, R"({"nextHeartbeatIn":60})"));
  test::TestHttpResponse held;
  held.hold = true;
  master.Script(held);
  ReportingServer server(master);
  ASSERT_TRUE(server.WaitRunning());
  ASSERT_TRUE(WaitBatches(master, 1));
  // Stop() blocks until its budget has run out, and that takes the manual clock, so it needs a
  // thread of its own while this one advances the time.
  std::thread stopper([&] { server.Stop(); });
  // The stop waits on the reporting clock: its budget runs out when the clock passes 5 s.
  ASSERT_TRUE(WaitFor([&] { return master.Requests().size() == 2; }));
  ASSERT_TRUE(server.Clock().WaitForWaits(server.Clock().WaitsStarted()));
  server.Clock().Advance(5'000);
  stopper.join();
  EXPECT_EQ(Names(Batches(master)[1]), std::vector<std::string>{"server_stopped"});
}

// ---- the server icon ----------------------------------------------------------------

TEST_F(MasterReportingTest, TheIconsHashIsInTheHeartbeatAndTheMasterGetsTheSameBytesWhenItAsks) {
  StandInMaster master(*pki_, StandInMaster::Mode::PlainHttp);
  master.Script(StandInMaster::Json(200, R"({"nextHeartbeatIn":60,"iconRequested":true})"));
  const auto png = PngBytes(64);
  ReportingServer server(master, kListed, png);
  ASSERT_TRUE(server.WaitRunning());
  ASSERT_TRUE(WaitBatches(master, 1));
  // The heartbeat is the second event of the first batch, after "server_started".
  const auto heartbeat = Batches(master)[0][1];
  const auto& listing = heartbeat.at("listing").as_object();
  EXPECT_EQ(listing.at("name").as_string(), "Halvern test");
  EXPECT_EQ(listing.at("port").as_int64(), 7777);
  // The hash is computed over the file's bytes as they are, without decoding the image.
  EXPECT_EQ(listing.at("iconHash").as_string(), ServerIcon::Sha256Hex(png));

  // Waited for separately from the batch: the upload runs on its own thread after the heartbeat's
  // answer has been read.
  ASSERT_TRUE(WaitFor([&] { return IconUploads(master).size() == 1; }));
  const auto upload = IconUploads(master)[0];
  EXPECT_EQ(upload.method, "POST");
  EXPECT_EQ(upload.Header("Content-Type"), "image/png");
  EXPECT_EQ(upload.Header("x-nv-server-id"), master.Requests()[0].Header("x-nv-server-id"));
  EXPECT_EQ(upload.body, std::string(png.begin(), png.end()));
}

TEST_F(MasterReportingTest, AFailedUploadIsNotRetriedBeforeFiveMinutes) {
  StandInMaster master(*pki_, StandInMaster::Mode::PlainHttp);
  // More answers than the heartbeats need: a request retried under load
  // still finds the icon asked for.
  for (int i = 0; i < 8; ++i)
    master.Script(StandInMaster::Json(200, R"({"nextHeartbeatIn":60,"iconRequested":true})"));
  master.ScriptIcon(StandInMaster::Json(500, R"({"error":"disk full"})"));
  const auto png = PngBytes(128);
  ReportingServer server(master, kListed, png);
  ASSERT_TRUE(server.WaitRunning());
  ASSERT_TRUE(WaitFor([&] { return IconUploads(master).size() == 1; }));
  // The failure must be settled before the clock moves. Otherwise the five minutes would be
  // counted from a later manual time and the upload expected below might not come.
  ASSERT_TRUE(WaitFor([&] { return !server.Get<ServerIconUploader>()->IsBusy(); }));

  // Asked again 60 s later: still inside the wait.
  for (int t = 2; t <= 60; t += 2) ASSERT_TRUE(server.Clock().Step(2'000));
  ASSERT_TRUE(WaitBatches(master, 2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(IconUploads(master).size(), 1u);

  // Past five minutes after the failure, the next request uploads (the loop
  // may wake at this advance already: it is past five minutes then too).
  server.Clock().Advance(250'000);
  ASSERT_TRUE(server.Clock().Step(2'000));
  ASSERT_TRUE(WaitFor([&] { return IconUploads(master).size() == 2; }));
  bool warned = false;
  for (const auto& r : server.Logs())
    if (r.level == logging::LogLevel::Warning &&
        r.message_template.starts_with("The master server did not take the server icon (HTTP {StatusCode})"))
      warned = true;
  EXPECT_TRUE(warned);
}

TEST_F(MasterReportingTest, AnUploadInFlightIsAbortedAndItsThreadJoinedAtStop) {
  StandInMaster master(*pki_, StandInMaster::Mode::PlainHttp);
  master.Script(StandInMaster::Json(200, R"({"nextHeartbeatIn":60,"iconRequested":true})"));
  test::TestHttpResponse held;
  held.hold = true;
  master.ScriptIcon(held);
  const auto png = PngBytes(64);
  ReportingServer server(master, kListed, png);
  ASSERT_TRUE(server.WaitRunning());
  ASSERT_TRUE(WaitFor([&] { return IconUploads(master).size() == 1; }));
  // Obtained before the stop, so the uploader's state can still be read afterwards.
  auto uploader = server.Get<ServerIconUploader>();
  EXPECT_TRUE(uploader->IsBusy());
  // Real time, because the point is that Stop() does not sit out the upload's time-out; the manual
  // clock stands still here.
  const auto begun = std::chrono::steady_clock::now();
  server.Stop();
  // Well inside the upload's 30-s time-out: the stop aborted it.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_FALSE(uploader->IsBusy());
}

TEST_F(MasterReportingTest, AMissingOrOversizedIconGivesItsLineAndNoUpload) {
  struct Case {
    const char* name;
    std::size_t bytes;  // 0: no file
    const char* line;   // the Warning's rendered reason, or null for none
  };
  const Case cases[] = {
      {"missing", 0, nullptr},
      {"oversized", 262'145, "icon.png is 256 KiB, over the 256 KiB limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInMaster master(*pki_, StandInMaster::Mode::PlainHttp);
    master.Script(StandInMaster::Json(200, R"({"nextHeartbeatIn":60,"iconRequested":true})"));
    ReportingServer server(master, kListed,
                           c.bytes == 0 ? std::nullopt : std::optional(PngBytes(64, c.bytes)));
    ASSERT_TRUE(server.WaitRunning());
    ASSERT_TRUE(WaitBatches(master, 1));
    // The server is still listed; the key alone is left out, so an unusable icon does not cost the
    // server its listing.
    EXPECT_FALSE(Batches(master)[0][1].at("listing").as_object().contains("iconHash"));
    // The master did ask for the icon, so an upload would start about now; the pause lets a wrong
    // one show up.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(IconUploads(master).empty());
    int lines = 0;
    for (const auto& r : server.Logs())
      if (r.message_template == "The server icon in {Folder}/ is not used: {Reason}.") {
        ++lines;
        // In the "missing" case `line` is null and no such warning may appear; stopping here also
        // keeps the null from reaching find().
        ASSERT_NE(c.line, nullptr);
        EXPECT_NE(r.message.find(c.line), std::string::npos) << r.message;
      }
    EXPECT_EQ(lines, c.line ? 1 : 0);
  }
}

}  // namespace
}  // namespace halvern::relay::server::vantor
