/*
 * Pins the exact JSON text that web records are written as and what the readers accept. Two
 * writers are compared on the same records: WriteEndpointJson uses camel-case names and leaves
 * most characters alone, while WriteContractJson keeps the declared names and escapes more. The
 * readers return success as a bool, put the value into an optional and a failure text into a
 * string, so a JSON null can succeed and still leave no value.
 */
#include "halvern/web/json/WebJson.hpp"

#include <gtest/gtest.h>

#include "halvern/web/WebRecords.hpp"

namespace halvern::relay::web {
namespace {

TEST(WebJson, NamesOnBothPaths) {
  Error e("Users.CannotDeleteSelf");
  EXPECT_EQ(WriteEndpointJson(e), "{\"code\":\"Users.CannotDeleteSelf\"}");
  EXPECT_EQ(WriteContractJson(e), "{\"Code\":\"Users.CannotDeleteSelf\"}");
  // Explicit names stay; nulls are written, never left out.
  GameConnectForbiddenResponse refused(PlayerAccessDenialReason::WrongPassword);
  // This member has a fixed name, so it stays lower case on the contract path, where Code above
  // keeps its capital.
  EXPECT_EQ(WriteContractJson(refused), "{\"reason\":\"WrongPassword\"}");
  EXPECT_EQ(WriteEndpointJson(GameConnectForbiddenResponse{}), "{\"reason\":null}");
  ServerStatusResponse status(12, "host", false, std::nullopt, std::nullopt, true);
  EXPECT_EQ(WriteEndpointJson(status),
            "{\"uptimeSeconds\":12,\"serverName\":\"host\",\"isBanned\":false,\"appealUrl\":null,\"reason\":"
            "null,\"gameSocketUp\":true}");
  EXPECT_EQ(WriteContractJson(status),
            "{\"UptimeSeconds\":12,\"ServerName\":\"host\",\"IsBanned\":false,\"AppealUrl\":null,\"Reason\":"
            "null,\"GameSocketUp\":true}");
}

TEST(WebJson, EscapingDiffersByPath) {
  Error e("<a&b+'> é");
  EXPECT_EQ(WriteEndpointJson(e), "{\"code\":\"<a&b+'> é\"}");
  EXPECT_EQ(WriteContractJson(e), "{\"Code\":\"\\u003Ca\\u0026b\\u002B\\u0027\\u003E \\u00E9\"}");
  Error q("quote\" back\\ nl\n");
  EXPECT_EQ(WriteEndpointJson(q), "{\"code\":\"quote\\\" back\\\\ nl\\n\"}");
}

TEST(WebJson, NumbersDatesGuidsAndEnums) {
  // The guid is parsed from upper-case text and written in lower case.
  GameConnectResponse ticket(*native::Guid::TryParse("6F9619FF-8B86-D011-B42D-00CF4FC964FF"));
  EXPECT_EQ(WriteEndpointJson(ticket), "{\"ticket\":\"6f9619ff-8b86-d011-b42d-00cf4fc964ff\"}");
  std::optional<BanPlayerRequest> ban;
  std::string error;
  ASSERT_TRUE(ReadWebJson<BanPlayerRequest>("{\"expiresAt\":\"2026-03-01T12:30:00Z\"}", ban, error)) << error;
  ASSERT_TRUE(ban->ExpiresAt);
  EXPECT_EQ(WriteEndpointJson(*ban), "{\"reason\":null,\"expiresAt\":\"2026-03-01T12:30:00Z\"}");
  std::optional<GameConnectForbiddenResponse> r;
  // Both the member name and the enum name match in any case here, unlike enum names in a query or
  // route. The number 4 below stands for the same member.
  ASSERT_TRUE(ReadWebJson<GameConnectForbiddenResponse>("{\"REASON\":\"wrongpassword\"}", r, error)) << error;
  EXPECT_EQ(r->reason, PlayerAccessDenialReason::WrongPassword);
  ASSERT_TRUE(ReadWebJson<GameConnectForbiddenResponse>("{\"reason\":4}", r, error)) << error;
  EXPECT_EQ(r->reason, PlayerAccessDenialReason::WrongPassword);
  ContentFile file("a", 1, "h", true, std::nullopt);
  EXPECT_EQ(WriteEndpointJson(file),
            "{\"path\":\"a\",\"size\":1,\"sha256\":\"h\",\"hosted\":true,\"urls\":null}");
}

TEST(WebJson, StrictReading) {
  std::string error;
  std::optional<PlayersOnlineResponse> online;
  // Refused in turn: a number in quotes, a trailing comma, a comment after the value, and a number
  // one past int32.
  EXPECT_FALSE(ReadWebJson<PlayersOnlineResponse>("{\"count\":\"5\"}", online, error));
  EXPECT_FALSE(ReadWebJson<PlayersOnlineResponse>("{\"count\":5,}", online, error));
  EXPECT_FALSE(ReadWebJson<PlayersOnlineResponse>("{\"count\":5} // c", online, error));
  EXPECT_FALSE(ReadWebJson<PlayersOnlineResponse>("{\"count\":2147483648}", online, error));
  ASSERT_TRUE(
      ReadWebJson<PlayersOnlineResponse>("{\"COUNT\":5,\"count\":6,\"other\":{\"x\":[1]}}", online, error));
  // "COUNT" and "count" name the same member, and the later one wins: 5 is replaced by 6.
  EXPECT_EQ(online->Count, 6);
  ASSERT_TRUE(ReadWebJson<PlayersOnlineResponse>("{}", online, error));
  // The result is a new object: Count is 0 and not the 6 left from the read before.
  EXPECT_EQ(online->Count, 0);
  ASSERT_TRUE(ReadWebJson<PlayersOnlineResponse>("null", online, error));
  EXPECT_FALSE(online);
  // The nested arrays belong to an unknown member and are not closed; skipping a member does not
  // excuse broken JSON inside it.
  std::string deep(100, '[');
  EXPECT_FALSE(ReadWebJson<PlayersOnlineResponse>("{\"x\":" + deep, online, error));
}

}  // namespace
}  // namespace halvern::relay::web

namespace halvern::relay::web {
namespace {

TEST(WebJson, ShortestNumbersAndOffsetDates) {
  NetworkMetricsLoopSample loop{};
  // The four values cover a whole number written without a fraction, a short decimal, and both
  // exponent signs, where the exponent has at least two digits: 2.5e-7 becomes 2.5E-07.
  loop.EcsMeanMs = 1.0;
  loop.EcsP50Ms = 0.1;
  loop.EcsP99Ms = 1e21;
  loop.EcsMaxMs = 2.5e-7;
  auto text = WriteContractJson(loop);
  EXPECT_NE(text.find("\"EcsMeanMs\":1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"EcsP50Ms\":0.1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"EcsP99Ms\":1E+21,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"EcsMaxMs\":2.5E-07,"), std::string::npos) << text;
  NetworkMetricsComponentEntry entry{};
  EXPECT_NE(WriteEndpointJson(entry).find("\"amplification\":null"), std::string::npos);
  LogEntry log{};
  std::optional<LogEntry> read;
  std::string error;
  // The offset +01:00 survives reading and writing and is not converted to UTC. Exception is left
  // out of the input, reads as null and is then written as null.
  ASSERT_TRUE(ReadContractJson<LogEntry>(
      "{\"Timestamp\":\"2026-12-26T22:04:28.5+01:00\",\"Level\":\"INF\",\"Message\":\"m\"}", read, error))
      << error;
  auto written = WriteContractJson(*read);
  // The default escaping writes "+" as an escape; the endpoint path does not.
  EXPECT_NE(written.find("\"Timestamp\":\"2026-12-26T22:04:28.5\\u002B01:00\""), std::string::npos)
      << written;
  EXPECT_NE(WriteEndpointJson(*read).find("\"timestamp\":\"2026-12-26T22:04:28.5+01:00\""),
            std::string::npos);
  EXPECT_NE(written.find("\"Exception\":null"), std::string::npos) << written;
}

}  // namespace
}  // namespace halvern::relay::web
