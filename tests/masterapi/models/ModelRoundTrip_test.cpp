// Every record of the models' schema, from the texts the generator derives
// from that schema: each of three states read, written back byte for byte
// and read again to the same value; every required field refused when
// missing and when null with the error its kind gives; secrets never printed.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <tuple>

#include "models/ModelTestSupport.hpp"
// The samples name the records declared above.
#include "MasterApiModelSamples.hpp"

namespace halvern::relay::server::masterapi::model {
namespace {

using namespace testing;

bool StartsWith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

template <class R>
void RoundTrips(std::string_view text) {
  SCOPED_TRACE(std::string(text));
  const R value = Read<R>(text);
  EXPECT_EQ(Write(value), text);
  EXPECT_EQ(Read<R>(Write(value)), value);
  const std::string shown = value.ToString();
  const std::string name(R::JsonInfo().type_name);
  EXPECT_TRUE(StartsWith(shown, "class " + name + " {\n")) << shown;
  EXPECT_TRUE(shown.ends_with("}\n")) << shown;
  for (const json::FieldInfo& f : R::JsonInfo().fields) {
    const std::string label = "  " + std::string(f.property) + ": ";
    ASSERT_NE(shown.find(label), std::string::npos) << label;
    if (f.secret) {
      EXPECT_NE(shown.find(label + "\n"), std::string::npos) << "secret shown: " << shown;
    }
  }
}

// The minimal text without one required field, and with it null.
template <class R>
void RefusesEachRequiredField(std::string_view minimal) {
  const json::RecordInfo& info = R::JsonInfo();
  for (const json::FieldInfo& f : info.fields) {
    if (f.presence != json::Presence::Required) continue;
    SCOPED_TRACE(std::string(info.type_name) + "." + std::string(f.property));
    boost::json::object without = boost::json::parse(minimal).as_object();
    const boost::json::value sample = without.at(f.json);
    without.erase(f.json);
    EXPECT_EQ(ReadFailure<R>(boost::json::serialize(without)), Required(std::string(f.arg), info.type_name));

    boost::json::object with_null = boost::json::parse(minimal).as_object();
    with_null[f.json] = nullptr;
    Failure want = NotNull(std::string(f.arg), info.type_name);
    if (sample.is_string()) {
      const std::string_view s = sample.as_string();
      if (StartsWith(s, "2024-05-01T"))
        want = kUnsupported;  // a required date reads null as no date at all
      else if (s != "text")
        want = Required(std::string(f.arg), info.type_name);  // an enumeration's null is unseen
    }
    EXPECT_EQ(ReadFailure<R>(boost::json::serialize(with_null)), want);
  }
}

template <class R>
void CheckRecord() {
  using S = samples::SampleOf<R>;
  RoundTrips<R>(S::kFull);
  RoundTrips<R>(S::kMinimal);
  RoundTrips<R>(S::kNulls);
  RefusesEachRequiredField<R>(S::kMinimal);
  // The framing: a record is an object (or an array, which holds no field).
  bool has_required = false;
  for (const json::FieldInfo& f : R::JsonInfo().fields)
    has_required |= f.presence == json::Presence::Required;
  EXPECT_EQ(ReadFailure<R>("5"), kJson);
  EXPECT_EQ(ReadFailure<R>("\"text\""), kJson);
  if (!has_required) {
    EXPECT_EQ(Write(Read<R>("[]")), "{}");
  }
}

template <class... R>
void CheckAll(std::tuple<R...>*) {
  (CheckRecord<R>(), ...);
}

TEST(ModelRoundTripTest, EveryRecordInEveryStateReadsWritesAndRefusesMissingFields) {
  CheckAll(static_cast<samples::Sampled*>(nullptr));
  EXPECT_GE(std::tuple_size_v<samples::Sampled>, 65u);
}

// Texts written by hand from the published API, one record of each family of
// the server list and telemetry models with every field given: each reads and
// writes back byte for byte, and names every field the schema declares, so a
// misnamed, missing, extra or misordered schema field shows here.
template <class R>
void MatchesHandWritten(std::string_view text) {
  SCOPED_TRACE(std::string(R::JsonInfo().type_name));
  EXPECT_EQ(Write(Read<R>(text)), text);
  const boost::json::object given = boost::json::parse(text).as_object();
  EXPECT_EQ(given.size(), R::JsonInfo().fields.size());
  for (const json::FieldInfo& f : R::JsonInfo().fields)
    EXPECT_TRUE(given.contains(f.json)) << "the schema's \"" << f.json << "\" is not in the published form";
}

TEST(ModelRoundTripTest, HandWrittenTextOfOneRecordPerFamily) {
  MatchesHandWritten<Error>(R"({"code":"ServerNotFound","message":"No such server."})");
  MatchesHandWritten<ProblemDetails>(
      R"({"errors":[{"name":"port","reason":"out of range","code":"Range","severity":"Error"},null],)"
      R"("type":"https://tools.ietf.org/html/rfc7231#section-6.5.1",)"
      R"("title":"One or more validation errors occurred.","status":400,"instance":"/api/route",)"
      R"("traceId":"0HMPNHL0JHL76:00000001","detail":"The port must be below 65536."})");
  MatchesHandWritten<ProblemDetailsError>(
      R"({"name":"port","reason":"out of range","code":"Range","severity":"Error"})");
  MatchesHandWritten<RelayTelemetry>(
      R"({"serverUuid":"6f9619ff-8b86-d011-b42d-00c04fc964ff","region":"EuWest","telemetry":[],)"
      R"("ts":"2024-05-01T10:30:00.1234567\u002B00:00"})");
  MatchesHandWritten<SelfHostedTelemetryRequest>(
      R"({"serverUuid":"6f9619ff-8b86-d011-b42d-00c04fc964ff","game":"Vantor",)"
      R"("ts":"2024-05-01T10:30:00.0000000\u002B00:00","playerCount":3})");
  MatchesHandWritten<ReportServerListingRequest>(
      R"({"serverUuid":"6f9619ff-8b86-d011-b42d-00c04fc964ff","name":"Night Watch","game":"Vantor",)"
      R"("gamemode":"Co-op","maxPlayers":8,"playerCount":2,"version":"1.4.0","host":"play.example.net",)"
      R"("port":10578,"requiresPassword":true,"description":"Slow roleplay","country":"SE"})");
  MatchesHandWritten<ReportServerListingResponse>(R"({"nextHeartbeatIn":60})");
  MatchesHandWritten<RemoveServerListingRequest>(
      R"({"serverUuid":"6f9619ff-8b86-d011-b42d-00c04fc964ff","game":"Brisel"})");
  MatchesHandWritten<ServerBanDto>(
      R"({"game":"Vantor","createdAt":"2024-05-01T10:30:00.0000000\u002B00:00",)"
      R"("appealUrl":"https://example.net/appeal","name":"Night Watch","reason":"Cheating"})");
  const std::string entry =
      R"({"name":"Night Watch","game":"Vantor","gamemode":"Co-op","maxPlayers":8,"playerCount":2,)"
      R"("version":"1.4.0","host":"play.example.net","port":10578,)"
      R"("updatedAt":"2024-05-01T10:30:00.0000000\u002B00:00","requiresPassword":false,)"
      R"("description":"Slow roleplay","country":"SE","iconUrl":"https://example.net/icon.png"})";
  MatchesHandWritten<ServerListEntryDto>(entry);
  MatchesHandWritten<ServerListFacets>(R"({"countries":["SE",null]})");
  MatchesHandWritten<ServerListPageResponse>(R"({"data":[)" + entry +
                                             R"(,null],"total":1,"page":1,"totalPages":1,)"
                                             R"("facets":{"countries":["SE"]}})");
  // Values land in the fields the published names mean.
  const auto page = Read<ServerListPageResponse>(
      R"({"data":[)" + entry + R"(],"total":41,"page":3,"totalPages":5,"facets":{"countries":[]}})");
  EXPECT_EQ(page.Total, 41);
  EXPECT_EQ(page.Page, 3);
  EXPECT_EQ(page.TotalPages, 5);
  ASSERT_EQ(page.Data.size(), 1u);
  ASSERT_TRUE(page.Data[0].has_value());
  EXPECT_EQ(page.Data[0]->MaxPlayers, 8);
  EXPECT_EQ(page.Data[0]->PlayerCount, 2);
  EXPECT_EQ(page.Data[0]->Port, 10578);
  EXPECT_EQ(page.Data[0]->Game, SupportedGame::Vantor);
}

TEST(ModelRoundTripTest, OnlyTheSelfHoldingNodeHasNoText) {
  // Every node needs a node as its root, so no JSON text ends one.
  ASSERT_EQ(std::size(samples::kUnsampled), 1u);
  EXPECT_EQ(samples::kUnsampled[0], "JsonNode");
}

}  // namespace
}  // namespace halvern::relay::server::masterapi::model
