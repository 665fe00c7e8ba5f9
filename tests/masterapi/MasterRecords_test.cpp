#include <gtest/gtest.h>

#include "halvern/masterapi/MasterApiJson.hpp"
#include "halvern/masterapi/MasterApiRecords.hpp"
#include "models/ModelTestSupport.hpp"

namespace halvern::relay::server::masterapi::model {
namespace {

using testing::Failure;
using testing::Options;
using testing::Read;
using testing::ReadFailure;
using testing::Write;

ServerTelemetryEventDto MinimalEvent() {
  return ServerTelemetryEventDto(
      "heartbeat", json::DateTimeOffset{*json::TicksFromParts({2026, 12, 15, 8, 17, 5, 1234567}), 0},
      SupportedGame::Vantor, "0f8fad5b-d9cb-469f-a165-70867728950e", 2);
}

const std::string kEventReq = "Property is required for class ServerTelemetryEventDto.";
const std::string kEventNull = "Property is not nullable for class ServerTelemetryEventDto.";
constexpr std::string_view kEventHead =
    R"({"event":"heartbeat","ts":"2026-12-15T08:17:05.1234567+00:00","game":"Vantor","serverId":"s","players":2)";
std::string Event(std::string_view extra) { return std::string(kEventHead) + std::string(extra) + "}"; }

TEST(MasterRecordsTest, EventWritesRequiredFieldsThenSetOptionsInTableOrder) {
  ServerTelemetryEventDto e = MinimalEvent();
  EXPECT_EQ(Write(e), R"({"event":"heartbeat","ts":"2026-12-15T08:17:05.1234567\u002B00:00","game":"Vantor",)"
                      R"("serverId":"0f8fad5b-d9cb-469f-a165-70867728950e","players":2})");
  e.SetGamemode(std::nullopt);
  e.ListingOption = json::Option<TelemetryListingDto>(std::nullopt);
  e.SetMods(std::vector<std::string>{"a@1"});
  e.SetVarVersion("1.4.2");
  EXPECT_EQ(
      Write(e),
      R"({"event":"heartbeat","ts":"2026-12-15T08:17:05.1234567\u002B00:00","game":"Vantor",)"
      R"("serverId":"0f8fad5b-d9cb-469f-a165-70867728950e","players":2,"gamemode":null,"version":"1.4.2",)"
      R"("listing":null,"mods":["a@1"]})");
  const ServerTelemetryEventDto back = Read<ServerTelemetryEventDto>(Write(e));
  EXPECT_EQ(back, e);
  EXPECT_TRUE(back.GamemodeOption.IsSet());
  EXPECT_FALSE(back.Gamemode());
  EXPECT_FALSE(back.RegionOption.IsSet());
  e.Game = static_cast<SupportedGame>(0);
  try {
    Write(e);
    FAIL();
  } catch (const NotImplementedException& ex) {
    EXPECT_STREQ(ex.what(), "Value could not be handled: '0'");
  }
}

TEST(MasterRecordsTest, EventReadingChecks) {
  struct Case {
    std::string json;
    Failure want;
  };
  const Case cases[] = {
      {R"({"event":"heartbeat"})", {"required", "ts", kEventReq}},
      {R"({"event":null,"game":"Vantor"})", {"required", "ts", kEventReq}},
      {Event(R"(,"event":null)"), {"null", "varEvent", kEventNull}},
      {Event(R"(,"game":"vantor")"), {"null", "game", kEventNull}},
      {Event(R"(,"game":"VANTOR")"), {"null", "game", kEventNull}},
      {R"({"event":"e","ts":"2026-12-15T08:17:05Z","game":null,"serverId":"s","players":2})",
       {"required", "game", kEventReq}},
      {Event(R"(,"players":null)"), {"null", "players", kEventNull}},
      {Event(R"(,"players":3.5)"), {"format", "", ""}},
      {Event(R"(,"players":1e2)"), {"format", "", ""}},
      {Event(R"(,"players":2147483648)"), {"format", "", ""}},
      {Event(R"(,"players":"3")"), {"invalid", "", ""}},
      {Event(R"(,"ts":null)"), {"unsupported", "", ""}},
      {Event(R"(,"ts":"2026-12-15 08:17:05Z")"), {"unsupported", "", ""}},
      {Event(R"(,"listing":{"name":"n","host":"h","port":1,"requiresPassword":true})"),
       {"required", "maxPlayers", "Property is required for class TelemetryListingDto."}},
      {Event(R"(,"listing":{"name":"n","maxPlayers":1,"host":"h","port":1,"requiresPassword":"true"})"),
       {"invalid", "", ""}},
      {Event(R"(,"listing":{"name":"n","maxPlayers":1,"host":"h","port":1,"requiresPassword":null})"),
       {"null", "requiresPassword", "Property is not nullable for class TelemetryListingDto."}},
      {"5", {"json", "", ""}},
      {"[]", {"required", "varEvent", kEventReq}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadFailure<ServerTelemetryEventDto>(c.json), c.want) << c.json;

  EXPECT_EQ(Read<ServerTelemetryEventDto>(Event(R"(,"game":"Brisel")")).Game, SupportedGame::Brisel);
  const auto deep = Read<ServerTelemetryEventDto>(Event(R"(,"x":{"event":"deep","players":[1,{"game":5}]})"));
  EXPECT_EQ(deep.Event, "heartbeat");
  const auto with_nulls = Read<ServerTelemetryEventDto>(Event(R"(,"listing":null,"mods":[])"));
  EXPECT_TRUE(with_nulls.ListingOption.IsSet());
  EXPECT_FALSE(with_nulls.Listing());
  ASSERT_TRUE(with_nulls.Mods());
  EXPECT_TRUE(with_nulls.Mods()->empty());
  EXPECT_NE(Write(with_nulls).find(R"("listing":null,"mods":[])"), std::string::npos);
  // "ts" with another offset reads as the same instant at offset zero.
  const auto shifted = Read<ServerTelemetryEventDto>(Event(R"(,"ts":"2026-12-15T10:17:05.1234567+02:00")"));
  EXPECT_EQ(shifted.Ts, MinimalEvent().Ts);
}

TEST(MasterRecordsTest, ListingWritesSetOptionsAndNulls) {
  TelemetryListingDto l("Name", 8, "host", 7777, false);
  l.SetDescription(std::nullopt);
  l.SetCountry("DE");
  EXPECT_EQ(Write(l), R"({"name":"Name","maxPlayers":8,"host":"host","port":7777,"requiresPassword":false,)"
                      R"("description":null,"country":"DE"})");
  EXPECT_EQ(Read<TelemetryListingDto>(Write(l)), l);
}

TEST(MasterRecordsTest, UploadAnswers) {
  const auto only = Read<UploadTelemetryEventsResponse>(R"({"nextHeartbeatIn":60})");
  EXPECT_EQ(only.NextHeartbeatIn, 60);
  EXPECT_FALSE(only.IconRequestedOption.IsSet());
  const auto icon =
      Read<UploadTelemetryEventsResponse>(R"({"nextHeartbeatIn":60,"iconRequested":true,"x":[{}]})");
  EXPECT_EQ(icon.IconRequested(), true);
  const std::string ok_req = "Property is required for class UploadTelemetryEventsResponse.";
  const std::string ok_null = "Property is not nullable for class UploadTelemetryEventsResponse.";
  EXPECT_EQ(ReadFailure<UploadTelemetryEventsResponse>(R"({"nextHeartbeatIn":60,"iconRequested":null})"),
            (Failure{"null", "iconRequested", ok_null}));
  EXPECT_EQ(ReadFailure<UploadTelemetryEventsResponse>(R"({"iconRequested":true})"),
            (Failure{"required", "nextHeartbeatIn", ok_req}));
  EXPECT_EQ(ReadFailure<UploadTelemetryEventsResponse>(R"({"nextHeartbeatIn":null})"),
            (Failure{"null", "nextHeartbeatIn", ok_null}));
  EXPECT_EQ(ReadFailure<UploadTelemetryEventsResponse>(R"({"nextHeartbeatIn":1.5})").kind, "format");
  EXPECT_EQ(ReadFailure<UploadTelemetryEventsResponse>(R"({"nextHeartbeatIn":"60"})").kind, "invalid");
  EXPECT_EQ(ReadFailure<UploadTelemetryEventsResponse>("[]"),
            (Failure{"required", "nextHeartbeatIn", ok_req}));

  const std::string ban_req = "Property is required for class BannedHeartbeatResponse.";
  const std::string ban_null = "Property is not nullable for class BannedHeartbeatResponse.";
  const auto ban = Read<BannedHeartbeatResponse>(R"({"banned":true,"appealUrl":"u"})");
  EXPECT_FALSE(ban.ReasonOption.IsSet());
  const auto null_reason = Read<BannedHeartbeatResponse>(R"({"banned":true,"appealUrl":"u","reason":null})");
  EXPECT_TRUE(null_reason.ReasonOption.IsSet());
  EXPECT_EQ(Write(null_reason), R"({"banned":true,"appealUrl":"u","reason":null})");
  EXPECT_EQ(ReadFailure<BannedHeartbeatResponse>(R"({"appealUrl":"u"})"),
            (Failure{"required", "banned", ban_req}));
  EXPECT_EQ(ReadFailure<BannedHeartbeatResponse>(R"({"banned":true})"),
            (Failure{"required", "appealUrl", ban_req}));
  EXPECT_EQ(ReadFailure<BannedHeartbeatResponse>(R"({"banned":null,"appealUrl":null})"),
            (Failure{"null", "banned", ban_null}));

  EXPECT_EQ(Write(UploadTelemetryEventsRequest(std::vector<ServerTelemetryEventDto>{})), R"({"events":[]})");
  EXPECT_EQ(ReadFailure<UploadTelemetryEventsRequest>(R"({"events":null})"),
            (Failure{"null", "events", "Property is not nullable for class UploadTelemetryEventsRequest."}));
}

TEST(MasterRecordsTest, ErrorAndSelfHostedRequest) {
  const auto e = Read<Error>(R"({"code":"a","code":"b","message":"y","extra":{"code":5}})");
  EXPECT_EQ(e.Code, "b");
  EXPECT_EQ(Write(Error("x", "y")), R"({"code":"x","message":"y"})");
  const std::string req = "Property is required for class Error.";
  EXPECT_EQ(ReadFailure<Error>(R"({"code":null})"), (Failure{"required", "message", req}));
  EXPECT_EQ(ReadFailure<Error>(R"({"Code":"x","message":"y"})"), (Failure{"required", "code", req}));
  EXPECT_EQ(ReadFailure<Error>(R"({"code":null,"message":"y"})"),
            (Failure{"null", "code", "Property is not nullable for class Error."}));
  EXPECT_EQ(ReadFailure<Error>(R"({"code":5,"message":"y"})").kind, "invalid");
  EXPECT_EQ(ReadFailure<Error>(R"([{"code":"x","message":"y"}])"), (Failure{"required", "code", req}));
  EXPECT_EQ(Error("x", "").ToString(), "class Error {\n  Code: x\n  Message: \n}\n");

  const auto s = Read<SelfHostedTelemetryRequest>(
      R"({"playerCount":3,"ts":"2024-05-01T12:00:00+02:00","game":"Vantor","serverUuid":"s1"})");
  EXPECT_EQ(
      Write(s),
      R"({"serverUuid":"s1","game":"Vantor","ts":"2024-05-01T10:00:00.0000000\u002B00:00","playerCount":3})");
  EXPECT_EQ(
      Read<SelfHostedTelemetryRequest>(
          R"({"serverUuid":"s","game":"Brisel","game":null,"ts":"2024-05-01T12:00:00Z","playerCount":-1})")
          .Game,
      SupportedGame::Brisel);
  const std::string sreq = "Property is required for class SelfHostedTelemetryRequest.";
  EXPECT_EQ(ReadFailure<SelfHostedTelemetryRequest>("{}"), (Failure{"required", "serverUuid", sreq}));
  EXPECT_EQ(ReadFailure<SelfHostedTelemetryRequest>(R"({"serverUuid":"s","playerCount":1})"),
            (Failure{"required", "game", sreq}));
  EXPECT_EQ(
      ReadFailure<SelfHostedTelemetryRequest>(
          R"({"serverUuid":null,"game":"Vantor","ts":"2024-05-01T12:00:00Z","playerCount":null})"),
      (Failure{"null", "serverUuid", "Property is not nullable for class SelfHostedTelemetryRequest."}));
  EXPECT_EQ(
      Write(SelfHostedTelemetryRequest("s", SupportedGame::Vantor, {}, 0)),
      R"({"serverUuid":"s","game":"Vantor","ts":"0001-01-01T00:00:00.0000000\u002B00:00","playerCount":0})");
}

TEST(MasterRecordsTest, TextForms) {
  const auto r = Read<UploadTelemetryEventsResponse>(R"({"nextHeartbeatIn":60})");
  EXPECT_EQ(r.ToString(),
            "class UploadTelemetryEventsResponse {\n  NextHeartbeatIn: 60\n  IconRequested: \n}\n");
  BannedHeartbeatResponse b(true, "u");
  EXPECT_EQ(b.ToString(), "class BannedHeartbeatResponse {\n  Banned: True\n  AppealUrl: u\n  Reason: \n}\n");
  const auto e = MinimalEvent();
  EXPECT_TRUE(
      e.ToString().starts_with("class ServerTelemetryEventDto {\n  Event: heartbeat\n  Ts: 12/15/2026 "
                               "08:17:05 +00:00\n  Game: Vantor\n"));
  EXPECT_EQ(json::EnumFromStringOrDefault<SupportedGame>("Vantor"), SupportedGame::Vantor);
  EXPECT_FALSE(json::EnumFromStringOrDefault<SupportedGame>("Vantor "));
  EXPECT_FALSE(json::EnumFromStringOrDefault<SupportedGame>(""));
}

}  // namespace
}  // namespace halvern::relay::server::masterapi::model
