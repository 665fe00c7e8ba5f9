// The hosting, queue, invite and file models from their own examples.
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

TEST(HostingModelsTest, InvitesAndMembers) {
  using Accept = AcceptInviteToServerRequest;
  EXPECT_EQ(ReadFailure<Accept>("{}"), Required("inviteCode", "AcceptInviteToServerRequest"));
  EXPECT_EQ(ReadFailure<Accept>(R"({"inviteCode":null})"),
            NotNull("inviteCode", "AcceptInviteToServerRequest"));
  EXPECT_EQ(ReadFailure<Accept>(R"({"InviteCode":"c"})"),
            Required("inviteCode", "AcceptInviteToServerRequest"));
  EXPECT_EQ(Read<Accept>(R"({"inviteCode":"secret-code"})").ToString(),
            "class AcceptInviteToServerRequest {\n  InviteCode: \n}\n");
  const std::string GI = "GenerateInviteToServerResponse";
  EXPECT_EQ(ReadFailure<GenerateInviteToServerResponse>(R"({"inviteCode":null})"), Required("expiresIn", GI));
  const auto g = Read<GenerateInviteToServerResponse>(R"({"inviteCode":"c","expiresIn":""})");
  EXPECT_EQ(Write(g), R"({"inviteCode":"c","expiresIn":""})");
  EXPECT_EQ(g.ToString(), "class GenerateInviteToServerResponse {\n  InviteCode: \n  ExpiresIn: \n}\n");
  const std::string AR = "AcceptInviteToServerResponse";
  EXPECT_EQ(ReadFailure<AcceptInviteToServerResponse>(R"({"serverId":null})"), NotNull("serverId", AR));
  EXPECT_EQ(ReadFailure<AcceptInviteToServerResponse>(R"({"serverId":1.5})"), kFormat);
  EXPECT_EQ(ReadFailure<AcceptInviteToServerResponse>(R"({"serverId":2147483648})"), kFormat);
  EXPECT_EQ(ReadFailure<AcceptInviteToServerResponse>(R"({"serverId":"1"})"), kWrongToken);
  EXPECT_EQ(Write(Read<AcceptInviteToServerResponse>(R"({"serverId":-1})")), R"({"serverId":-1})");
  EXPECT_EQ(ReadFailure<KickMemberRequest>(R"({"userGuid":5})"), kWrongToken);
  EXPECT_EQ(Write(Read<KickMemberRequest>(R"({"userGuid":"not-a-guid"})")), R"({"userGuid":"not-a-guid"})");

  MemberDto m("u", "name");
  EXPECT_EQ(Write(m), R"({"userGuid":"u","username":"name"})");
  EXPECT_EQ(m.ToString(), "class MemberDto {\n  UserGuid: u\n  Username: name\n  Bio: \n  AvatarUrl: \n}\n");
  m.SetBio(std::nullopt);
  EXPECT_EQ(Write(m), R"({"userGuid":"u","username":"name","bio":null})");
  const auto read = Read<MemberDto>(R"({"userGuid":"u","username":"n","bio":null})");
  EXPECT_TRUE(read.BioOption.IsSet());
  EXPECT_FALSE(read.Bio());
  EXPECT_FALSE(read.AvatarUrlOption.IsSet());
  ExpectFailures<MemberDto>({
      {R"({"username":"n"})", Required("userGuid", "MemberDto")},
      {R"({"userGuid":null})", Required("username", "MemberDto")},
      {R"({"userGuid":null,"username":null})", NotNull("userGuid", "MemberDto")},
  });
}

const std::string kOwner = R"({"userGuid":"u","username":"o"})";

TEST(HostingModelsTest, RegionsAndServers) {
  using client::DeserializeEnum;
  EXPECT_EQ(json::EnumFromStringOrDefault<Region>("UsEast"), Region::UsEast);
  EXPECT_EQ(json::EnumFromStringOrDefault<Region>("SelfHosted"), Region::SelfHosted);
  for (const char* text : {"usEast", "USEAST", " UsEast", "UsEast ", "1", ""})
    EXPECT_EQ(json::EnumFromStringOrDefault<Region>(text), std::nullopt) << text;
  EXPECT_EQ(json::EnumFromStringOrDefault<ServerEnvironment>("Staging"), ServerEnvironment::Staging);
  EXPECT_EQ(json::EnumFromStringOrDefault<ServerEnvironment>("staging"), std::nullopt);
  EXPECT_EQ(json::EnumToJsonValue(static_cast<Region>(4)), "RUduz");
  for (int v : {0, 6, -1})
    EXPECT_EQ(Capture([&] { json::EnumToJsonValue(static_cast<Region>(v)); }), Unhandled(v));
  EXPECT_EQ(Capture([] { json::EnumToJsonValue(static_cast<ServerEnvironment>(4)); }), Unhandled(4));
  EXPECT_EQ(DeserializeEnum<Region>(R"("EuWest")"), Region::EuWest);
  EXPECT_EQ(Capture([] { DeserializeEnum<Region>(R"("euwest")"); }), kJson);
  EXPECT_EQ(Capture([] { DeserializeEnum<Region>("null"); }), kJson);
  EXPECT_EQ(Capture([] { DeserializeEnum<Region>("3"); }), kWrongToken);

  const std::string server =
      R"({"id":7,"name":"Alpha","region":"EuWest","owner":)" + kOwner + R"(,"members":[]})";
  const auto s = Read<ServerDto>(server);
  EXPECT_EQ(Write(s), server);
  const std::string SD = "ServerDto";
  ExpectFailures<ServerDto>({
      {R"({"id":7,"region":"EuWest","members":[]})", Required("name", SD)},
      {R"({"id":7,"name":null,"region":"EuWest","members":[]})", Required("owner", SD)},
      {With(server, "region", "null"), Required("region", SD)},
      {With(server, "region", R"("Mars")"), NotNull("region", SD)},
      {With(server, "id", "null"), NotNull("id", SD)},
      {With(server, "id", "1.5"), kFormat},
      {With(server, "id", "3000000000"), kFormat},
      {With(server, "id", R"("7")"), kWrongToken},
      {R"({"x":{"id":1},"id":7,"name":"A","region":"UsEast","owner":{"userGuid":"u"},"members":[]})",
       Required("username", "MemberDto")},
  });
  EXPECT_EQ(Read<ServerDto>(R"({"id":7,"name":"A","region":"UsEast","region":null,"owner":)" + kOwner +
                            R"(,"members":[null]})")
                .Region,
            Region::UsEast);
  ServerDto zero = s;
  zero.Region = static_cast<Region>(0);
  std::string written;
  EXPECT_EQ(WriteFailure(zero, &written), Unhandled(0));
  EXPECT_EQ(written, "");
  EXPECT_NE(zero.ToString().find("  Region: 0\n"), std::string::npos);
  EXPECT_NE(s.ToString().find(
                "  Owner: class MemberDto {\n  UserGuid: u\n  Username: o\n  Bio: \n  AvatarUrl: \n}\n\n"),
            std::string::npos);

  EXPECT_EQ(Write(Read<GetServersResponse>(R"({"servers":[]})")), R"({"servers":[]})");
  EXPECT_EQ(ReadFailure<GetServersResponse>(R"({"servers":null})"), NotNull("servers", "GetServersResponse"));
  EXPECT_EQ(ReadFailure<GetServersResponse>("{}"), Required("servers", "GetServersResponse"));
  EXPECT_EQ(ReadFailure<RegionDto>(R"({"region":"SelfHosted","pingUrl":null})"),
            NotNull("pingUrl", "RegionDto"));
  EXPECT_EQ(ReadFailure<RegionDto>(R"({"region":"SelfHosted"})"), Required("pingUrl", "RegionDto"));
  EXPECT_EQ(RegionDto(Region::EuWest, "").ToString(),
            "class RegionDto {\n  Region: EuWest\n  PingUrl: \n}\n");
}

const std::string kPrivate =
    R"({"region":"UsEast","joinCode":"j","levelId":0,"tournamentRounds":0,"enemiesNgPlusLevel":0,)"
    R"("gourdAllowed":false,"consumablesAllowed":false,"immobilizeAllowed":false,"phantomRushAllowed":false,)"
    R"("cheatsAllowed":false,"antiStallEnabled":false})";

TEST(HostingModelsTest, Allocation) {
  const auto coop = Read<AllocateCoopServerRequest>(R"({"virtualServerId":7,"environment":null})");
  EXPECT_FALSE(coop.VarEnvironmentOption.IsSet());
  EXPECT_EQ(Write(coop), R"({"virtualServerId":7})");
  const auto mars = Read<AllocateCoopServerRequest>(R"({"virtualServerId":7,"environment":"Mars"})");
  EXPECT_TRUE(mars.VarEnvironmentOption.IsSet());
  EXPECT_EQ(Write(mars), R"({"virtualServerId":7,"environment":null})");
  EXPECT_EQ(mars.ToString(),
            "class AllocateCoopServerRequest {\n  VirtualServerId: 7\n  VarEnvironment: \n}\n");
  const std::string AC = "AllocateCoopServerRequest";
  EXPECT_EQ(ReadFailure<AllocateCoopServerRequest>(R"({"virtualServerId":null})"),
            NotNull("virtualServerId", AC));
  EXPECT_EQ(ReadFailure<AllocateCoopServerRequest>(R"({"virtualServerId":2147483648})"), kFormat);
  EXPECT_EQ(ReadFailure<AllocateCoopServerRequest>(R"({"virtualServerId":"7"})"), kWrongToken);

  EXPECT_EQ(Write(Read<AllocatePrivateServerRequest>(kPrivate)), kPrivate);
  const std::string AP = "AllocatePrivateServerRequest";
  ExpectFailures<AllocatePrivateServerRequest>({
      {Without(With(kPrivate, "joinCode", "null"), "cheatsAllowed"), Required("cheatsAllowed", AP)},
      {With(kPrivate, "joinCode", "null"), NotNull("joinCode", AP)},
      {With(kPrivate, "gourdAllowed", "null"), NotNull("gourdAllowed", AP)},
      {With(kPrivate, "gourdAllowed", R"("false")"), kWrongToken},
      {With(kPrivate, "gourdAllowed", "0"), kWrongToken},
  });
  EXPECT_EQ(Read<AllocatePrivateServerRequest>(kPrivate).ToString().find("j\n"), std::string::npos);

  const auto alloc = [](std::string_view players, std::string_view notes) {
    return R"({"ip":"1.2.3.4","port":1,"region":"EuWest","assignedPlayers":)" + std::string(players) +
           R"(,"modVersion":"m","loaderVersion":"l","annotations":)" + std::string(notes) + "}";
  };
  EXPECT_EQ(Write(Read<AllocateServerDto>(alloc("[]", "{}"))), alloc("[]", "{}"));
  EXPECT_EQ(Write(Read<AllocateServerDto>(alloc(R"(["p",null])", R"({"b":null,"a":"x"})"))),
            alloc(R"(["p",null])", R"({"a":"x","b":null})"));
  const std::string AS = "AllocateServerDto";
  ExpectFailures<AllocateServerDto>({
      {alloc("null", "{}"), NotNull("assignedPlayers", AS)},
      {alloc(R"("p")", "{}"), kJson},
      {alloc("[1]", "{}"), kWrongToken},
      {alloc("[]", "null"), NotNull("annotations", AS)},
      {alloc("[]", "[]"), kJson},
      {alloc("[]", R"({"a":1})"), kWrongToken},
  });
  EXPECT_EQ(ReadFailure<JoinPrivateServerRequest>("{}"), Required("joinCode", "JoinPrivateServerRequest"));
  EXPECT_EQ(ReadFailure<JoinPrivateServerRequest>(R"({"joinCode":null})"),
            NotNull("joinCode", "JoinPrivateServerRequest"));
  const auto join = Read<JoinPrivateServerRequest>(R"({"joinCode":""})");
  EXPECT_EQ(Write(join), R"({"joinCode":""})");
  EXPECT_EQ(JoinPrivateServerRequest("abc").ToString(),
            "class JoinPrivateServerRequest {\n  JoinCode: \n}\n");
}

TEST(HostingModelsTest, Queue) {
  const std::string JR = "JoinQueueRequest";
  ExpectFailures<JoinQueueRequest>({
      {R"({"region":"UsEast"})", Required("env", JR)},
      {"{}", Required("region", JR)},
      {R"({"region":"Mars"})", Required("env", JR)},
      {R"({"region":"UsEast","env":null})", Required("env", JR)},
      {R"({"region":"Mars","env":"Staging"})", NotNull("region", JR)},
  });
  EXPECT_EQ(ReadFailure<JoinQueueResponse>(R"({"region":"UsEast","joinedAt":null})"), kUnsupported);
  const auto joined =
      Read<JoinQueueResponse>(R"({"region":"UsEast","joinedAt":"2024-05-01T12:30:00+02:00"})");
  EXPECT_EQ(Write(joined), R"({"region":"UsEast","joinedAt":"2024-05-01T10:30:00.0000000\u002B00:00"})");

  const auto matched = Read<QueueStatusResponse>(R"({"state":"Matched"})");
  EXPECT_FALSE(matched.RegionOption.IsSet() || matched.JoinedAtOption.IsSet() ||
               matched.AllocationOption.IsSet());
  EXPECT_EQ(Write(matched), R"({"state":"Matched"})");
  EXPECT_EQ(Write(Read<QueueStatusResponse>(R"({"state":"Matched","allocation":null,"region":null})")),
            R"({"state":"Matched","allocation":null})");
  const auto nested = Read<QueueStatusResponse>(
      R"({"state":"Searching","x":{"state":"None","y":[{"region":"EuWest"}]},"region":"Mars","joinedAt":"2024-05-01T10:30:00Z"})");
  EXPECT_EQ(nested.State, QueueTicketState::Searching);
  EXPECT_TRUE(nested.RegionOption.IsSet());
  EXPECT_FALSE(nested.Region());
  EXPECT_EQ(Write(nested),
            R"({"state":"Searching","region":null,"joinedAt":"2024-05-01T10:30:00.0000000\u002B00:00"})");
  // A joining time that no form reads is refused, not silently dropped.
  EXPECT_EQ(ReadFailure<QueueStatusResponse>(R"({"state":"Matched","joinedAt":"tomorrow"})"), kUnsupported);
  EXPECT_TRUE(Read<QueueStatusResponse>(R"({"state":"Matched","joinedAt":null})").JoinedAtOption.IsSet());
  const std::string QS = "QueueStatusResponse";
  ExpectFailures<QueueStatusResponse>({
      {"{}", Required("state", QS)},
      {R"({"state":null})", Required("state", QS)},
      {R"({"state":"searching"})", NotNull("state", QS)},
      {R"([{"state":"None"}])", Required("state", QS)},
  });
  QueueStatusResponse s(QueueTicketState::None);
  EXPECT_EQ(s.ToString(),
            "class QueueStatusResponse {\n  State: None\n  Region: \n  JoinedAt: \n  Allocation: \n}\n");
  s.JoinedAtOption = json::DateTimeOffset{*json::TicksFromParts({2024, 5, 1, 10, 30, 0, 0}), 120};
  EXPECT_EQ(Write(s), R"({"state":"None","joinedAt":"2024-05-01T12:30:00.0000000\u002B02:00"})");
  s.RegionOption = static_cast<Region>(0);
  std::string written;
  EXPECT_EQ(WriteFailure(s, &written), Unhandled(0));
  EXPECT_EQ(written, "");
  EXPECT_EQ(json::EnumFromStringOrDefault<QueueTicketState>("cancelled"), std::nullopt);
  EXPECT_EQ(json::EnumFromStringOrDefault<QueueTicketState>("Cancelled"), QueueTicketState::Cancelled);
}

TEST(HostingModelsTest, CreationUpdateAndFiles) {
  const std::string CS = "CreateServerRequest";
  EXPECT_EQ(Write(Read<CreateServerRequest>(R"({"region":"EuWest","name":"n"})")),
            R"({"name":"n","region":"EuWest"})");
  ExpectFailures<CreateServerRequest>({
      {R"({"region":"EuWest"})", Required("name", CS)},
      {R"({"name":"n","region":null})", Required("region", CS)},
      {R"({"name":"n","region":"x"})", NotNull("region", CS)},
      {R"({"name":null,"region":"x"})", NotNull("name", CS)},
  });
  EXPECT_EQ(ReadFailure<CreateServerResponse>(R"({"serverId":null,"name":"n","region":"UsEast"})"),
            NotNull("serverId", "CreateServerResponse"));
  EXPECT_EQ(Write(CreateServerResponse(0, "n", Region::UsEast)),
            R"({"serverId":0,"name":"n","region":"UsEast"})");
  EXPECT_EQ(Write(Read<UpdateTargetResponse>("{}")), "{}");
  EXPECT_EQ(Write(Read<UpdateTargetResponse>(R"({"maxVersion":null})")), R"({"maxVersion":null})");
  EXPECT_EQ(Write(Read<UpdateTargetResponse>(R"({"maxVersion":"2.1"})")), R"({"maxVersion":"2.1"})");
  UpdateServerRequest zero(static_cast<Region>(0));
  EXPECT_EQ(WriteFailure(zero), Unhandled(0));
  EXPECT_EQ(zero.ToString(), "class UpdateServerRequest {\n  Region: 0\n}\n");

  EXPECT_EQ(Write(Read<DownloadServerFileResponse>(R"({"downloadUrl":""})")), R"({"downloadUrl":""})");
  EXPECT_EQ(ReadFailure<DownloadServerFileResponse>("{}"),
            Required("downloadUrl", "DownloadServerFileResponse"));
  const std::string BF = "BriselFilesResponse";
  ExpectFailures<BriselFilesResponse>({
      {"{}", Required("loaderLink", BF)},
      {R"({"loaderLink":"l"})", Required("modLink", BF)},
      {R"({"loaderLink":null,"modLink":null})", NotNull("loaderLink", BF)},
      {R"({"loaderLink":"l","modLink":null})", NotNull("modLink", BF)},
  });
  EXPECT_EQ(client::DeserializeEnum<FileType>(R"("WorldSave")"), FileType::WorldSave);
  for (const char* text : {R"("worldsave")", "null"})
    EXPECT_EQ(Capture([&] { client::DeserializeEnum<FileType>(text); }), kJson) << text;
  EXPECT_EQ(Capture([] { client::DeserializeEnum<FileType>("1"); }), kWrongToken);
  EXPECT_EQ(Capture([] { json::EnumToJsonValue(static_cast<FileType>(3)); }), Unhandled(3));
  EXPECT_EQ(client::SerializeEnum<FileType>(FileType::PlayerSave), R"("PlayerSave")");
}

}  // namespace
}  // namespace halvern::relay::server::masterapi::model
