// The server-list and telemetry models from their own examples: the error
// bodies, the node records, the sort enumerations, relay and self-hosted
// telemetry, listing reports, bans, entries, facets and pages.
#include <gtest/gtest.h>

#include "halvern/masterapi/MasterApiEnums.hpp"
#include "models/ModelTestSupport.hpp"
#include "models/ModelTestText.hpp"

namespace halvern::relay::server::masterapi::model {
namespace {

using namespace testing;

struct Case {
  std::string json;
  Failure want;
};

template <class R>
void ExpectFailures(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(ReadFailure<R>(c.json), c.want) << c.json;
}

// The same text after a write (escaping aside, the forms are the writer's own).
template <class R>
void ExpectRewrite(std::string_view in, std::string_view out) {
  EXPECT_EQ(Write(Read<R>(in)), out) << in;
}

json::DateTimeOffset At(int y, int mo, int d, int h, int mi, int s, int offset_minutes = 0) {
  // The clock time at the offset.
  const std::int64_t clock = *json::TicksFromParts({y, mo, d, h, mi, s, 0});
  return json::DateTimeOffset{clock - std::int64_t{offset_minutes} * 600'000'000,
                              static_cast<std::int16_t>(offset_minutes)};
}

TEST(ServerListModelsTest, ErrorBody) {
  const Error e = Read<Error>(R"({"code":"x","message":"y"})");
  EXPECT_EQ(e.Code, "x");
  EXPECT_EQ(e.Message, "y");
  EXPECT_EQ(Write(e), R"({"code":"x","message":"y"})");
  EXPECT_EQ(Read<Error>(R"({"code":"a","code":"b","message":"y","extra":{"code":5}})").Code, "b");
  ExpectFailures<Error>({
      {R"({"message":"y"})", Required("code", "Error")},
      {R"({"code":"x"})", Required("message", "Error")},
      {"{}", Required("code", "Error")},
      {R"({"code":null,"message":"y"})", NotNull("code", "Error")},
      {R"({"code":null})", Required("message", "Error")},
      {R"({"Code":"x","message":"y"})", Required("code", "Error")},
      {R"({"code":5,"message":"y"})", kWrongToken},
      {R"([{"code":"x","message":"y"}])", Required("code", "Error")},
      {"5", kJson},
      {R"("x")", kJson},
  });
  EXPECT_EQ(Error("x", "").ToString(), "class Error {\n  Code: x\n  Message: \n}\n");
}

TEST(ServerListModelsTest, NodeRecords) {
  EXPECT_EQ(Read<JsonNodeOptions>(R"({"propertyNameCaseInsensitive":true})").ToString(),
            "class JsonNodeOptions {\n  PropertyNameCaseInsensitive: True\n}\n");
  ExpectRewrite<JsonNodeOptions>(R"({"propertyNameCaseInsensitive":false})",
                                 R"({"propertyNameCaseInsensitive":false})");
  ExpectFailures<JsonNodeOptions>({
      {R"({"propertyNameCaseInsensitive":null})", NotNull("propertyNameCaseInsensitive", "JsonNodeOptions")},
      {"{}", Required("propertyNameCaseInsensitive", "JsonNodeOptions")},
      {R"({"propertyNameCaseInsensitive":"true"})", kWrongToken},
  });

  using Kvp = KeyValuePairOfStringAndJsonNode;
  const Kvp a = Read<Kvp>(R"({"key":"a"})");
  EXPECT_TRUE(a.KeyOption.IsSet());
  EXPECT_FALSE(a.ValueOption.IsSet());
  EXPECT_EQ(Write(a), R"({"key":"a"})");
  EXPECT_EQ(a.ToString(), "class KeyValuePairOfStringAndJsonNode {\n  Key: a\n  Value: \n}\n");
  const Kvp n = Read<Kvp>(R"({"key":"a","value":null})");
  EXPECT_TRUE(n.ValueOption.IsSet());
  EXPECT_EQ(Write(n), R"({"key":"a","value":null})");
  EXPECT_EQ(Write(Read<Kvp>("{}")), "{}");
  EXPECT_EQ(Write(Read<Kvp>("[]")), "{}");
  ExpectFailures<Kvp>({
      {R"({"key":"a","value":{}})", Required("root", "JsonNode")},
      {R"({"key":"a","value":{"root":null}})", NotNull("root", "JsonNode")},
      {R"({"key":"a","value":5})", kJson},
      {R"({"key":5})", kWrongToken},
  });
  ExpectFailures<JsonNode>({
      {R"({"root":{"root":{}}})", Required("root", "JsonNode")},
      {R"({"extra":{"root":{}}})", Required("root", "JsonNode")},
      {"[]", Required("root", "JsonNode")},
      {R"({"root":{"root":{"root":{"options":{}}}}})",
       Required("propertyNameCaseInsensitive", "JsonNodeOptions")},
  });
  // Deeper than the reader's nesting limit: refused before any node is made.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += R"({"root":)";
  deep += "null";
  for (int i = 0; i < 100; ++i) deep += "}";
  EXPECT_EQ(ReadFailure<JsonNode>(deep), kJson);

  // A node in memory always ends in a null root: the write names it before
  // writing anything, however long the chain.
  JsonNode chain;
  for (int i = 0; i < 200; ++i) chain = JsonNode(json::Box<JsonNode>(chain));
  std::string written;
  EXPECT_EQ(WriteFailure(JsonNode{}, &written), WriteNull("Root", "JsonNode"));
  EXPECT_EQ(written, "");
  EXPECT_EQ(WriteFailure(chain, &written), WriteNull("Root", "JsonNode"));
  EXPECT_EQ(written, "");
  // The text form of a long chain stops at the nesting limit.
  const std::string shown = chain.ToString();
  EXPECT_NE(shown.find("  Root: ..."), std::string::npos);
  EXPECT_TRUE(shown.starts_with("class JsonNode {\n  Root: class JsonNode {\n"));
  // Copies are deep: a copy never shares (or reaches) the value it came from.
  JsonNode copy = chain;
  EXPECT_EQ(copy, chain);
  copy.Root->Root.Reset();
  EXPECT_NE(copy, chain);
}

const std::string kDetails =
    R"({"errors":[],"type":"t","title":"T","status":400,"instance":"/i","traceId":"x:1"})";

TEST(ServerListModelsTest, ProblemDetails) {
  const ProblemDetails p = Read<ProblemDetails>(kDetails);
  EXPECT_FALSE(p.DetailOption.IsSet());
  EXPECT_EQ(Write(p), kDetails);
  EXPECT_NE(p.ToString().find("  Detail: \n"), std::string::npos);
  const std::string with_null = kDetails.substr(0, kDetails.size() - 1) + R"(,"detail":null})";
  const ProblemDetails pn = Read<ProblemDetails>(with_null);
  EXPECT_TRUE(pn.DetailOption.IsSet());
  EXPECT_EQ(Write(pn), with_null);
  ExpectRewrite<ProblemDetails>(
      R"({"errors":[null,{"name":"n","reason":"r","code":null}],"type":"t","title":"T","status":1,"instance":"/i","traceId":"x","ext":{"a":[1]}})",
      R"({"errors":[null,{"name":"n","reason":"r","code":null}],"type":"t","title":"T","status":1,"instance":"/i","traceId":"x"})");
  const std::string PD = "ProblemDetails";
  ExpectFailures<ProblemDetails>({
      {"{}", Required("errors", PD)},
      {R"({"errors":[],"type":"t","title":"T","status":null,"instance":"/i"})", Required("traceId", PD)},
      {R"({"errors":[],"type":"t","title":"T","status":null,"instance":"/i","traceId":"x"})",
       NotNull("status", PD)},
      {R"({"errors":[],"type":"t","title":"T","status":400.0,"instance":"/i","traceId":"x"})", kFormat},
      {R"({"errors":[],"type":"t","title":"T","status":"400","instance":"/i","traceId":"x"})", kWrongToken},
      {R"({"errors":null,"type":"t","title":"T","status":1,"instance":"/i","traceId":"x"})",
       NotNull("errors", PD)},
      {R"({"errors":{},"type":"t","title":"T","status":1,"instance":"/i","traceId":"x"})", kJson},
      {R"({"errors":[{"name":"n"}],"type":"t","title":"T","status":1,"instance":"/i","traceId":"x"})",
       Required("reason", "ProblemDetailsError")},
      {R"({"errors":[{"name":null,"reason":null}],"type":"t","title":"T","status":1,"instance":"/i","traceId":"x"})",
       NotNull("name", "ProblemDetailsError")},
      {R"({"errors":[],"type":"t","title":"T","status":1,"instance":"/i","traceid":"x"})",
       Required("traceId", PD)},
      {R"({"errors":[],"type":"t","title":"T","status":1,"instance":"/i","TraceId":"x"})",
       Required("traceId", PD)},
      {"[" + kDetails + "]", Required("errors", PD)},
  });
  // The constructor's defaults describe a failed validation.
  const ProblemDetails d(std::vector<std::optional<ProblemDetailsError>>{});
  EXPECT_EQ(d.Title, "One or more validation errors occurred.");
  EXPECT_EQ(d.Status, 400);
  EXPECT_EQ(d.Instance, "/api/route");
  EXPECT_EQ(d.TraceId, "0HMPNHL0JHL76:00000001");
  EXPECT_EQ(d.Type, "https://tools.ietf.org/html/rfc7231#section-6.5.1");
  EXPECT_FALSE(d.DetailOption.IsSet());
  const ProblemDetailsError e("n", "r");
  EXPECT_EQ(Write(e), R"({"name":"n","reason":"r"})");
  EXPECT_EQ(e.ToString(), "class ProblemDetailsError {\n  Name: n\n  Reason: r\n  Code: \n  Severity: \n}\n");
}

TEST(ServerListModelsTest, EnumerationsOnTheirOwn) {
  using client::DeserializeEnum;
  using client::DeserializeNullableEnum;
  using client::SerializeEnum;
  EXPECT_EQ(DeserializeEnum<ServerListSortBy>(R"("Players")"), ServerListSortBy::Players);
  EXPECT_EQ(DeserializeEnum<ServerListSortBy>(R"("Name")"), ServerListSortBy::Name);
  EXPECT_EQ(DeserializeEnum<SortOrder>(R"("Asc")"), SortOrder::Asc);
  EXPECT_EQ(DeserializeEnum<SortOrder>(R"("Desc")"), SortOrder::Desc);
  EXPECT_EQ(DeserializeEnum<ServerListSortBy>(R"("\u0050layers")"), ServerListSortBy::Players);
  for (const char* text : {R"("players")", R"("PLAYERS")", R"(" Players")", R"("")", R"("1")", "null"})
    EXPECT_EQ(Capture([&] { DeserializeEnum<ServerListSortBy>(text); }), kJson) << text;
  EXPECT_EQ(Capture([&] { DeserializeEnum<SortOrder>("1"); }), kWrongToken);
  EXPECT_EQ(Capture([&] { DeserializeEnum<SortOrder>("true"); }), kWrongToken);
  EXPECT_EQ(DeserializeNullableEnum<SortOrder>("null"), std::nullopt);
  EXPECT_EQ(Capture([&] { DeserializeNullableEnum<SortOrder>(R"("asc")"); }), kJson);
  EXPECT_EQ(SerializeEnum<ServerListSortBy>(ServerListSortBy::Players), R"("Players")");
  // No value is JSON null, never the quoted word.
  EXPECT_EQ(SerializeEnum<SortOrder>(std::nullopt), "null");
  EXPECT_EQ(Capture([] { SerializeEnum<ServerListSortBy>(static_cast<ServerListSortBy>(0)); }), Unhandled(0));
  EXPECT_EQ(json::EnumFromStringOrDefault<Region>("RUduz"), Region::RUduz);
}

const std::string kRelay =
    R"({"serverUuid":"s1","region":"EuWest","telemetry":[],"ts":"2024-05-01T12:00:00+02:00"})";

TEST(ServerListModelsTest, RelayTelemetry) {
  const RelayTelemetry t = Read<RelayTelemetry>(kRelay);
  EXPECT_EQ(t.Region, Region::EuWest);
  EXPECT_EQ(t.Ts, At(2024, 5, 1, 10, 0, 0));
  EXPECT_EQ(
      Write(t),
      R"({"serverUuid":"s1","region":"EuWest","telemetry":[],"ts":"2024-05-01T10:00:00.0000000\u002B00:00"})");
  EXPECT_EQ(Read<RelayTelemetry>(
                R"({"ts":"2024-05-01T10:00:00Z","telemetry":[],"region":"EuWest","serverUuid":"s1"})"),
            t);
  EXPECT_EQ(t.ToString(),
            "class RelayTelemetry {\n  ServerUuid: s1\n  Region: EuWest\n  Telemetry: List\n"
            "  Ts: 05/01/2024 10:00:00 +00:00\n}\n");
  const auto three = Read<RelayTelemetry>(
      R"({"serverUuid":"s","region":"UsEast","region":null,"telemetry":[{"key":"a"},null,{}],"ts":"20240501T100000Z"})");
  EXPECT_EQ(three.Region, Region::UsEast);
  ASSERT_EQ(three.Telemetry.size(), 3u);
  EXPECT_FALSE(three.Telemetry[1]);
  EXPECT_EQ(
      Write(three),
      R"({"serverUuid":"s","region":"UsEast","telemetry":[{"key":"a"},null,{}],"ts":"2024-05-01T10:00:00.0000000\u002B00:00"})");
  const std::string RT = "RelayTelemetry";
  ExpectFailures<RelayTelemetry>({
      {R"({"serverUuid":"s","region":null,"telemetry":[],"ts":"2024-05-01T10:00:00Z"})",
       Required("region", RT)},
      {R"({"serverUuid":"s","region":"euwest","telemetry":[],"ts":"2024-05-01T10:00:00Z"})",
       NotNull("region", RT)},
      {R"({"serverUuid":"s","region":"euwest","ts":"2024-05-01T10:00:00Z"})", Required("telemetry", RT)},
      {"{}", Required("serverUuid", RT)},
      {R"({"serverUuid":"s","region":"UsEast"})", Required("telemetry", RT)},
      {R"({"serverUuid":"s","region":"UsEast","telemetry":null,"ts":"2024-05-01T10:00:00Z"})",
       NotNull("telemetry", RT)},
      {R"({"serverUuid":null,"region":"UsEast","telemetry":null,"ts":"2024-05-01T10:00:00Z"})",
       NotNull("serverUuid", RT)},
      {R"({"serverUuid":"s","region":"UsEast","telemetry":{},"ts":"2024-05-01T10:00:00Z"})", kJson},
      {R"({"serverUuid":"s","region":"UsEast","telemetry":[],"ts":null})", kUnsupported},
      {R"({"serverUuid":"s","region":"UsEast","telemetry":[],"ts":"May 1"})", kUnsupported},
      {"[" + kRelay + "]", Required("serverUuid", RT)},
  });
  // A region that is no member fails before anything is written.
  RelayTelemetry bad = t;
  bad.Region = static_cast<Region>(0);
  std::string written;
  EXPECT_EQ(WriteFailure(bad, &written), Unhandled(0));
  EXPECT_EQ(written, "");
}

TEST(ServerListModelsTest, SelfHostedTelemetryRequest) {
  const std::string SH = "SelfHostedTelemetryRequest";
  const auto r = Read<SelfHostedTelemetryRequest>(
      R"({"serverUuid":"s1","game":"Vantor","ts":"2024-05-01T12:00:00+02:00","playerCount":3})");
  EXPECT_EQ(
      Write(r),
      R"({"serverUuid":"s1","game":"Vantor","ts":"2024-05-01T10:00:00.0000000\u002B00:00","playerCount":3})");
  EXPECT_EQ(r.ToString(),
            "class SelfHostedTelemetryRequest {\n  ServerUuid: s1\n  Game: Vantor\n  Ts: 05/01/2024 10:00:00 "
            "+00:00\n"
            "  PlayerCount: 3\n}\n");
  const std::string head = R"({"serverUuid":"s","game":"Brisel","ts":"2024-05-01T10:00:00Z")";
  EXPECT_EQ(Read<SelfHostedTelemetryRequest>(head + R"(,"playerCount":-1,"game":null})").Game,
            SupportedGame::Brisel);
  ExpectFailures<SelfHostedTelemetryRequest>({
      {"{}", Required("serverUuid", SH)},
      {head + "}", Required("playerCount", SH)},
      {R"({"serverUuid":"s","playerCount":1})", Required("game", SH)},
      {R"({"serverUuid":"s","game":null,"ts":"2024-05-01T10:00:00Z","playerCount":1})", Required("game", SH)},
      {R"({"serverUuid":"s","game":"vantor","ts":"2024-05-01T10:00:00Z","playerCount":1})",
       NotNull("game", SH)},
      {head + R"(,"playerCount":null})", NotNull("playerCount", SH)},
      {R"({"serverUuid":null,"game":"Brisel","ts":"2024-05-01T10:00:00Z","playerCount":null})",
       NotNull("serverUuid", SH)},
      {head + R"(,"playerCount":3.0})", kFormat},
      {head + R"(,"playerCount":3e0})", kFormat},
      {head + R"(,"playerCount":2147483648})", kFormat},
      {head + R"(,"playerCount":"3"})", kWrongToken},
      {"[]", Required("serverUuid", SH)},
  });
  SelfHostedTelemetryRequest zero = r;
  zero.Ts = json::DateTimeOffset{};
  EXPECT_NE(Write(zero).find(R"("ts":"0001-01-01T00:00:00.0000000\u002B00:00")"), std::string::npos);
  zero.Game = static_cast<SupportedGame>(0);
  std::string written;
  EXPECT_EQ(WriteFailure(zero, &written), Unhandled(0));
  EXPECT_EQ(written, "");
}

const std::string kReport =
    R"({"serverUuid":"u","name":"n","game":"Vantor","gamemode":"g","maxPlayers":8,"playerCount":2,)"
    R"("version":"1.0","host":"h","port":7777,"requiresPassword":false})";

TEST(ServerListModelsTest, ListingReports) {
  const auto r = Read<ReportServerListingRequest>(kReport);
  EXPECT_EQ(Write(r), kReport);
  EXPECT_FALSE(r.DescriptionOption.IsSet());
  const std::string desc = kReport.substr(0, kReport.size() - 1) + R"(,"description":null})";
  const auto d = Read<ReportServerListingRequest>(desc);
  EXPECT_EQ(Write(d), desc);
  EXPECT_NE(d.ToString().find("  VarVersion: 1.0\n"), std::string::npos);
  EXPECT_NE(d.ToString().find("  Description: \n"), std::string::npos);
  const std::string RL = "ReportServerListingRequest";
  ExpectFailures<ReportServerListingRequest>({
      {Without(kReport, "version").substr(0, Without(kReport, "version").size() - 1) +
           R"(,"varVersion":"1"})",
       Required("varVersion", RL)},
      {With(kReport, "game", R"("vantor")"), NotNull("game", RL)},
      {With(kReport, "game", "null"), Required("game", RL)},
      {Without(With(kReport, "port", "null"), "host"), Required("host", RL)},
      {With(kReport, "port", "null"), NotNull("port", RL)},
      {With(With(kReport, "serverUuid", "null"), "game", R"("x")"), NotNull("serverUuid", RL)},
      {With(kReport, "port", "1.5"), kFormat},
      {With(kReport, "maxPlayers", "2147483648"), kFormat},
      {With(kReport, "maxPlayers", R"("8")"), kWrongToken},
      {With(kReport, "requiresPassword", R"("true")"), kWrongToken},
  });
  EXPECT_EQ(Read<ReportServerListingRequest>(With(With(kReport, "port", "70000"), "maxPlayers", "-1")).Port,
            70000);
  EXPECT_EQ(Read<ReportServerListingResponse>(R"({"x":{"nextHeartbeatIn":1},"nextHeartbeatIn":30})")
                .NextHeartbeatIn,
            30);
  EXPECT_EQ(ReadFailure<ReportServerListingResponse>("{}"),
            Required("nextHeartbeatIn", "ReportServerListingResponse"));
  EXPECT_EQ(ReadFailure<ReportServerListingResponse>(R"({"nextHeartbeatIn":null})"),
            NotNull("nextHeartbeatIn", "ReportServerListingResponse"));
  RemoveServerListingRequest remove("u", static_cast<SupportedGame>(0));
  EXPECT_EQ(remove.ToString(), "class RemoveServerListingRequest {\n  ServerUuid: u\n  Game: 0\n}\n");
  std::string written;
  EXPECT_EQ(WriteFailure(remove, &written), Unhandled(0));
  EXPECT_EQ(written, "");
  remove.Game = SupportedGame::Brisel;
  EXPECT_EQ(Write(remove), R"({"serverUuid":"u","game":"Brisel"})");
}

TEST(ServerListModelsTest, ServerBan) {
  const std::string ban =
      R"({"game":"Vantor","createdAt":"2024-05-01T12:00:00+02:00","appealUrl":"https://a/b"})";
  const auto b = Read<ServerBanDto>(ban);
  EXPECT_EQ(b.CreatedAt, At(2024, 5, 1, 10, 0, 0));
  EXPECT_EQ(
      Write(b),
      R"({"game":"Vantor","createdAt":"2024-05-01T10:00:00.0000000\u002B00:00","appealUrl":"https://a/b"})");
  const auto named = Read<ServerBanDto>(ban.substr(0, ban.size() - 1) + R"(,"name":null,"x":[{"game":1}]})");
  EXPECT_TRUE(named.NameOption.IsSet());
  EXPECT_EQ(
      Write(named),
      R"({"game":"Vantor","createdAt":"2024-05-01T10:00:00.0000000\u002B00:00","appealUrl":"https://a/b","name":null})");
  // An offset kept in memory is written as its own clock time.
  ServerBanDto local = b;
  local.CreatedAt = At(2024, 5, 1, 12, 34, 56, 120);
  EXPECT_NE(Write(local).find(R"("createdAt":"2024-05-01T12:34:56.0000000\u002B02:00")"), std::string::npos);
  EXPECT_NE(local.ToString().find("  CreatedAt: 05/01/2024 12:34:56 +02:00\n"), std::string::npos);
  const std::string SB = "ServerBanDto";
  ExpectFailures<ServerBanDto>({
      {With(ban, "game", R"("vantor")"), NotNull("game", SB)},
      {With(ban, "game", "null"), Required("game", SB)},
      {R"({"game":"Vantor"})", Required("createdAt", SB)},
      {"{}", Required("game", SB)},
      {"[" + ban + "]", Required("game", SB)},
      {With(ban, "appealUrl", "null"), NotNull("appealUrl", SB)},
  });
  EXPECT_EQ(
      Read<ServerBanDto>(R"({"game":"Brisel","game":null,"createdAt":"2024-05-01T10:00:00Z","appealUrl":""})")
          .Game,
      SupportedGame::Brisel);
}

const std::string kEntry =
    R"({"name":"n","game":"Brisel","gamemode":"g","maxPlayers":8,"playerCount":2,"version":"1",)"
    R"("host":"h","port":1,"updatedAt":"2024-05-01T10:00:00.0000000\u002B00:00","requiresPassword":true})";

TEST(ServerListModelsTest, EntriesFacetsAndPages) {
  const std::string SE = "ServerListEntryDto";
  EXPECT_EQ(Write(Read<ServerListEntryDto>(kEntry)), kEntry);
  ExpectFailures<ServerListEntryDto>({
      {Without(kEntry, "version"), Required("varVersion", SE)},
      {With(kEntry, "version", "null"), NotNull("varVersion", SE)},
      {Without(Without(kEntry, "gamemode"), "host"), Required("gamemode", SE)},
      {With(With(kEntry, "name", "null"), "port", "null"), NotNull("name", SE)},
      {With(kEntry, "maxPlayers", "12.5"), kFormat},
      {With(kEntry, "maxPlayers", "2147483648"), kFormat},
      {With(kEntry, "maxPlayers", R"("12")"), kWrongToken},
      {With(kEntry, "requiresPassword", "null"), NotNull("requiresPassword", SE)},
      {With(kEntry, "requiresPassword", R"("true")"), kWrongToken},
  });
  EXPECT_EQ(Read<ServerListEntryDto>(With(kEntry, "maxPlayers", "2147483647")).MaxPlayers, 2147483647);
  const std::string country = kEntry.substr(0, kEntry.size() - 1) + R"(,"country":null})";
  EXPECT_EQ(Write(Read<ServerListEntryDto>(country)), country);

  ExpectRewrite<ServerListFacets>(R"({"countries":[]})", R"({"countries":[]})");
  ExpectRewrite<ServerListFacets>(R"({"countries":["de",null]})", R"({"countries":["de",null]})");
  EXPECT_EQ(ReadFailure<ServerListFacets>(R"({"countries":["de"],"countries":null})"),
            NotNull("countries", "ServerListFacets"));
  EXPECT_EQ(ReadFailure<ServerListFacets>("{}"), Required("countries", "ServerListFacets"));
  EXPECT_EQ(ReadFailure<ServerListFacets>(R"({"countries":[1]})"), kWrongToken);

  const std::string page =
      R"({"data":[)" + kEntry + R"(,null],"total":1,"page":1,"totalPages":1,"facets":{"countries":[]}})";
  const auto p = Read<ServerListPageResponse>(page);
  ASSERT_EQ(p.Data.size(), 2u);
  EXPECT_FALSE(p.Data[1]);
  EXPECT_EQ(Write(p), page);
  EXPECT_TRUE(p.ToString().ends_with("  Facets: class ServerListFacets {\n  Countries: List\n}\n\n}\n"));
  const std::string SP = "ServerListPageResponse";
  const std::string empty = R"({"data":[],"total":0,"page":1,"totalPages":0,"facets":{"countries":[]}})";
  EXPECT_EQ(Write(Read<ServerListPageResponse>(empty)), empty);
  ExpectFailures<ServerListPageResponse>({
      {R"({"data":[],"page":1,"totalPages":0})", Required("total", SP)},
      {With(With(empty, "data", "null"), "total", "null"), NotNull("data", SP)},
      {With(empty, "totalPages", "null"), NotNull("totalPages", SP)},
      {With(empty, "page", "1.5"), kFormat},
      {With(empty, "page", "2147483648"), kFormat},
      {With(empty, "page", R"("1")"), kWrongToken},
      {"[" + empty + "]", Required("data", SP)},
      {R"({"x":{"data":[]},"total":0,"page":1,"totalPages":0,"facets":{"countries":[]}})",
       Required("data", SP)},
      {R"({"data":[],"data":null,"total":0,"page":1,"totalPages":0,"facets":{"countries":[]}})",
       NotNull("data", SP)},
      {R"({"data":[{}],"total":0,"page":1,"totalPages":0,"facets":{"countries":[]}})", Required("name", SE)},
  });
  // An entry whose game is no member fails the page before anything is written.
  ServerListPageResponse bad = p;
  bad.Data[0]->Game = static_cast<SupportedGame>(3);
  std::string written;
  EXPECT_EQ(WriteFailure(bad, &written), Unhandled(3));
  EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace halvern::relay::server::masterapi::model
