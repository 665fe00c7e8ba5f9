// The administration and moderation models from their own examples.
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

TEST(AdminModelsTest, Enumerations) {
  EXPECT_EQ(json::EnumFromStringOrDefault<ConfigValueType>("TimeSpan"), ConfigValueType::TimeSpan);
  for (const char* text : {"timespan", "TIMESPAN", " TimeSpan", "TimeSpan ", "4"})
    EXPECT_EQ(json::EnumFromStringOrDefault<ConfigValueType>(text), std::nullopt) << text;
  EXPECT_EQ(json::EnumFromStringOrDefault<AlphaAccessFilter>("All"), AlphaAccessFilter::All);
  EXPECT_EQ(json::EnumFromStringOrDefault<UserStatus>("All"), UserStatus::All);
  EXPECT_EQ(json::EnumFromStringOrDefault<UserSortBy>("Username"), UserSortBy::Username);
  EXPECT_EQ(json::EnumFromStringOrDefault<UserSortBy>("UserName"), std::nullopt);
  EXPECT_EQ(Capture([] { json::EnumToJsonValue(static_cast<AdminServerSortBy>(0)); }), Unhandled(0));
  EXPECT_EQ(Capture([] { json::EnumToJsonValue(static_cast<BannerSeverity>(0)); }), Unhandled(0));
  EXPECT_EQ(Capture([] { client::DeserializeEnum<UserStatus>("null"); }), kJson);
  EXPECT_EQ(client::DeserializeNullableEnum<UserStatus>("null"), std::nullopt);
  // No value is written as JSON null, never as the quoted word.
  EXPECT_EQ(client::SerializeEnum<BannerSeverity>(std::nullopt), "null");
  EXPECT_EQ(client::SerializeEnum<BannerSeverity>(BannerSeverity::Maintenance), R"("Maintenance")");
}

TEST(AdminModelsTest, NotesAndAttachments) {
  for (const char* json : {"{}", R"({"Content":"x"})", R"([{"content":"x"}])"}) {
    const auto n = Read<AddUserNoteRequest>(json);
    EXPECT_FALSE(n.ContentOption.IsSet()) << json;
    EXPECT_EQ(Write(n), "{}");
    EXPECT_EQ(n.ToString(), "class AddUserNoteRequest {\n  Content: \n}\n");
  }
  EXPECT_EQ(Write(Read<UpdateUserNoteRequest>(R"({"content":null})")), R"({"content":null})");
  EXPECT_EQ(Read<UpdateUserNoteRequest>(R"({"content":"a","content":"b"})").Content(), "b");
  EXPECT_EQ(ReadFailure<AddUserNoteRequest>(R"({"content":5})"), kWrongToken);
  AddUserNoteRequest set{json::Option<std::string>{}};
  set.SetContent(std::nullopt);
  EXPECT_EQ(Write(set), R"({"content":null})");

  const std::string att =
      R"({"id":9007199254740993,"contentType":"image/png","sizeBytes":-1,"createdAt":"2024-03-05T14:07:09.5+02:00"})";
  const auto a = Read<ModeratorNoteAttachmentDto>(att);
  EXPECT_EQ(
      Write(a),
      R"({"id":9007199254740993,"contentType":"image/png","sizeBytes":-1,"createdAt":"2024-03-05T12:07:09.5000000\u002B00:00"})");
  const std::string MA = "ModeratorNoteAttachmentDto";
  ExpectFailures<ModeratorNoteAttachmentDto>({
      {R"({"contentType":"c","sizeBytes":1,"createdAt":"2024-01-02T03:04:05Z"})", Required("id", MA)},
      {R"({"id":null,"contentType":"c","sizeBytes":1})", Required("createdAt", MA)},
      {R"({"id":1,"contentType":null,"sizeBytes":null,"createdAt":"2024-01-02T03:04:05Z"})",
       NotNull("contentType", MA)},
      {R"({"id":1.5,"contentType":"c","sizeBytes":1,"createdAt":"2024-01-02T03:04:05Z"})", kFormat},
      {R"({"id":9223372036854775808,"contentType":"c","sizeBytes":1,"createdAt":"2024-01-02T03:04:05Z"})",
       kFormat},
  });
  // The accepted date forms all come back as the instant at offset zero.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05.0000000\\u002B00:00"},
           {"2024-01-02T03:04:05.1+02:00", "2024-01-02T01:04:05.1000000\\u002B00:00"},
           {"20240102T030405", "2024-01-02T03:04:05.0000000\\u002B00:00"}}) {
    const auto r = Read<ModeratorNoteAttachmentDto>(With(att, "createdAt", "\"" + in + "\""));
    EXPECT_NE(Write(r).find("\"createdAt\":\"" + out + "\""), std::string::npos) << in;
  }

  const std::string note = R"({"id":1,"authorId":2,"createdAt":"2024-01-02T03:04:05Z","attachments":[]})";
  const auto n = Read<ModeratorNoteDto>(note);
  EXPECT_EQ(Write(n),
            R"({"id":1,"authorId":2,"createdAt":"2024-01-02T03:04:05.0000000\u002B00:00","attachments":[]})");
  const std::string MN = "ModeratorNoteDto";
  ExpectFailures<ModeratorNoteDto>({
      {R"({"id":null,"authorId":2,"createdAt":"2024-01-02T03:04:05Z"})", Required("attachments", MN)},
      {With(note, "attachments", "null"), NotNull("attachments", MN)},
      {With(note, "authorId", "3000000000"), kFormat},
      {Plus(note, "updatedByAuthorId", "3000000000"), kFormat},
      {Plus(note, "updatedAt", R"("never")"), kUnsupported},
      {With(note, "createdAt", R"("never")"), kUnsupported},
      {R"({"ID":1,"authorId":2,"createdAt":"2024-01-02T03:04:05Z","attachments":[]})", Required("id", MN)},
  });
  EXPECT_EQ(Read<ModeratorNoteDto>(With(note, "id", "3000000000")).Id, 3000000000);
  const auto nulls = Read<ModeratorNoteDto>(
      Plus(Plus(Plus(note, "content", "null"), "updatedAt", "null"), "updatedByAuthorId", "null"));
  EXPECT_EQ(Write(nulls),
            R"({"id":1,"authorId":2,"createdAt":"2024-01-02T03:04:05.0000000\u002B00:00","attachments":[],)"
            R"("content":null,"updatedAt":null,"updatedByAuthorId":null})");
  const auto holes = Read<ModeratorNoteDto>(With(note, "attachments", std::string("[null,") + att + "]"));
  ASSERT_EQ(holes.Attachments.size(), 2u);
  EXPECT_FALSE(holes.Attachments[0]);
  EXPECT_NE(Write(holes).find(R"("attachments":[null,{"id")"), std::string::npos);
  EXPECT_EQ(
      n.ToString(),
      "class ModeratorNoteDto {\n  Id: 1\n  AuthorId: 2\n  CreatedAt: 01/02/2024 03:04:05 +00:00\n  "
      "Attachments: List\n"
      "  Content: \n  AuthorUserName: \n  UpdatedAt: \n  UpdatedByAuthorId: \n  UpdatedByUserName: \n}\n");
}

const std::string kUser =
    R"({"id":1,"userName":"u","email":"e","createdAt":"2024-05-06T07:08:09Z","isBanned":false,)"
    R"("hasAlphaAccess":true,"noteCount":0})";

TEST(AdminModelsTest, UsersAndBulkUpdates) {
  const auto u = Read<AdminUserView>(kUser);
  EXPECT_EQ(Write(u), With(kUser, "createdAt", R"("2024-05-06T07:08:09.0000000\u002B00:00")"));
  for (const char* member : {"discordId", "bio", "avatar", "lastActiveAt"}) {
    const auto r = Read<AdminUserView>(Plus(kUser, member, "null"));
    EXPECT_NE(Write(r).find("\"" + std::string(member) + "\":null"), std::string::npos) << member;
  }
  const std::string AU = "AdminUserView";
  ExpectFailures<AdminUserView>({
      {With(kUser, "createdAt", "null"), kUnsupported},
      {Without(With(kUser, "id", "null"), "email"), Required("email", AU)},
      {With(kUser, "isBanned", "1"), kWrongToken},
      {With(kUser, "isBanned", R"("true")"), kWrongToken},
      {With(kUser, "noteCount", "2.5"), kFormat},
      {With(kUser, "noteCount", R"("2")"), kWrongToken},
      {R"({"Id":1,"UserName":"u"})", Required("id", AU)},
      {Plus(kUser, "lastActiveAt", R"("yesterday")"), kUnsupported},
  });
  AdminUserView later = u;
  later.SetBio(std::nullopt);
  EXPECT_NE(Write(later).find(R"("bio":null)"), std::string::npos);

  const std::string BU = "BulkUpdateUserRequest";
  EXPECT_EQ(Write(Read<BulkUpdateUserRequest>(R"({"userIds":[1,2,3]})")), R"({"userIds":[1,2,3]})");
  const auto b = Read<BulkUpdateUserRequest>(R"({"userIds":[],"hasAlphaAccess":null,"isEnabled":false})");
  EXPECT_TRUE(b.HasAlphaAccessOption.IsSet());
  EXPECT_FALSE(b.HasAlphaAccess());
  EXPECT_EQ(b.IsEnabled(), false);
  EXPECT_EQ(Write(b), R"({"userIds":[],"hasAlphaAccess":null,"isEnabled":false})");
  EXPECT_EQ(Write(Read<BulkUpdateUserRequest>(R"({"userIds":[5,-1,5]})")), R"({"userIds":[5,-1,5]})");
  ExpectFailures<BulkUpdateUserRequest>({
      {R"({"isEnabled":true})", Required("userIds", BU)},
      {R"({"userIds":null})", NotNull("userIds", BU)},
      {R"({"userIds":[],"hasAlphaAccess":1})", kWrongToken},
      {R"({"userIds":[],"isEnabled":"true"})", kWrongToken},
      // A null id is refused, never read as id 0.
      {R"({"userIds":[1,null]})", kJson},
      {R"({"userIds":[1.5]})", kFormat},
      {R"({"userIds":7})", kJson},
      {R"({"UserIds":[1]})", Required("userIds", BU)},
  });
  BulkUpdateUserRequest set(std::vector<std::int32_t>{1});
  set.SetIsEnabled(std::nullopt);
  EXPECT_EQ(Write(set), R"({"userIds":[1],"isEnabled":null})");
  EXPECT_EQ(set.ToString(),
            "class BulkUpdateUserRequest {\n  UserIds: List\n  HasAlphaAccess: \n  IsEnabled: \n}\n");
}

const std::string kServer =
    R"({"name":"n","game":"Vantor","gamemode":"g","maxPlayers":1,"playerCount":0,"version":"v",)"
    R"("host":"h","port":1,"updatedAt":"2024-01-02T03:04:05Z","requiresPassword":false})";

TEST(AdminModelsTest, ServersPagesBansConfigAndBanner) {
  const std::string AS = "AdminServerListEntryDto";
  ExpectFailures<AdminServerListEntryDto>({
      {Plus(Without(kServer, "version"), "varVersion", R"("v")"), Required("varVersion", AS)},
      {With(kServer, "game", R"("vantor")"), NotNull("game", AS)},
      {R"({"name":"n","game":null})", Required("game", AS)},
      {With(kServer, "port", "null"), NotNull("port", AS)},
      {With(kServer, "port", "3.5"), kFormat},
      {Without(With(kServer, "name", "null"), "game"), Required("game", AS)},
  });
  EXPECT_EQ(Read<AdminServerListEntryDto>(Plus(kServer, "game", "null")).Game, SupportedGame::Vantor);
  const auto owner = Read<AdminServerListEntryDto>(Plus(kServer, "ownerUserId", "null"));
  EXPECT_NE(Write(owner).find(R"("ownerUserId":null)"), std::string::npos);
  EXPECT_TRUE(
      owner.ToString().ends_with("  Description: \n  Country: \n  OwnerUserId: \n  OwnerUsername: \n}\n"));

  using Users = PaginatedResponseOfAdminUserView;
  const std::string PU = "PaginatedResponseOfAdminUserView";
  EXPECT_EQ(Write(Read<Users>(R"({"data":[],"total":0,"page":1,"totalPages":0})")),
            R"({"data":[],"total":0,"page":1,"totalPages":0})");
  ExpectFailures<Users>({
      {R"({"total":0})", Required("data", PU)},
      {R"({"data":null,"total":0,"totalPages":0})", Required("page", PU)},
      {R"({"data":[],"total":0,"page":1,"totalPages":null})", NotNull("totalPages", PU)},
      {R"({"data":[],"total":1.5,"page":1,"totalPages":0})", kFormat},
      {R"({"data":[],"total":"1","page":1,"totalPages":0})", kWrongToken},
      {R"({"data":[{"userName":"u"}],"total":0,"page":1,"totalPages":0})", Required("id", "AdminUserView")},
  });
  const std::string two =
      R"({"data":[)" + kServer + "," + "null" + "," + kServer + R"(],"total":2,"page":5,"totalPages":2})";
  const auto page = Read<PaginatedResponseOfAdminServerListEntryDto>(two);
  ASSERT_EQ(page.Data.size(), 3u);
  EXPECT_FALSE(page.Data[1]);
  EXPECT_EQ(Read<PaginatedResponseOfAdminServerListEntryDto>(Write(page)), page);

  const std::string ban =
      R"({"id":9223372036854775807,"game":"Brisel","host":"h","createdAt":"2024-01-02T03:04:05+02:00","bannedByUserId":3})";
  const auto b = Read<BannedServerDto>(ban);
  EXPECT_EQ(
      Write(b),
      R"({"id":9223372036854775807,"game":"Brisel","host":"h","createdAt":"2024-01-02T01:04:05.0000000\u002B00:00","bannedByUserId":3})");
  EXPECT_NE(Write(Read<BannedServerDto>(Plus(Plus(ban, "ownerUserId", "null"), "reason", "null")))
                .find(R"("ownerUserId":null,"reason":null)"),
            std::string::npos);
  const std::string BS = "BannedServerDto";
  ExpectFailures<BannedServerDto>({
      {With(ban, "id", "9223372036854775808"), kFormat},
      {With(ban, "bannedByUserId", "2147483648"), kFormat},
      {With(ban, "game", "null"), Required("game", BS)},
      {With(ban, "game", R"("brisel")"), NotNull("game", BS)},
      {R"({"id":null,"game":"Brisel","createdAt":"2024-01-02T03:04:05Z","bannedByUserId":3})",
       Required("host", BS)},
  });
  EXPECT_EQ(Read<BannedServerDto>(Plus(ban, "game", "null")).Game, SupportedGame::Brisel);
  BanServerRequest request(static_cast<SupportedGame>(0), "h");
  std::string written;
  EXPECT_EQ(WriteFailure(request, &written), Unhandled(0));
  EXPECT_EQ(written, "");
  EXPECT_EQ(ReadFailure<BanServerRequest>(R"({"game":null,"host":"h"})"),
            Required("game", "BanServerRequest"));
  EXPECT_EQ(ReadFailure<BanServerRequest>(R"({"game":"x","host":null})"),
            NotNull("game", "BanServerRequest"));

  const std::string ACV = "ApplicationConfigView";
  const auto cfg = Read<ApplicationConfigView>(R"({"type":"Bool","key":"k","value":"v"})");
  EXPECT_EQ(Write(cfg), R"({"key":"k","value":"v","type":"Bool"})");
  ExpectFailures<ApplicationConfigView>({
      {R"({"key":"k","value":"v","type":"bool"})", NotNull("type", ACV)},
      {R"({"key":"k","value":"v","type":"Boolean"})", NotNull("type", ACV)},
      {R"({"key":"k","value":"v","type":null})", Required("type", ACV)},
      {R"({"key":"k","value":"v","type":3})", kWrongToken},
      {R"({"key":"k","value":42,"type":"Int"})", kWrongToken},
      {R"({"key":null,"value":"v"})", Required("type", ACV)},
      {R"({"Key":"k","Value":"v","Type":"Int"})", Required("key", ACV)},
  });
  EXPECT_EQ(Read<ApplicationConfigView>(R"({"key":"k","value":"abc","type":"Int"})").Value, "abc");
  ApplicationConfigView odd("k", "v", static_cast<ConfigValueType>(9));
  EXPECT_EQ(odd.ToString(), "class ApplicationConfigView {\n  Key: k\n  Value: v\n  Type: 9\n}\n");
  EXPECT_EQ(WriteFailure(odd, &written), Unhandled(9));
  EXPECT_EQ(written, "");
  EXPECT_EQ(Write(Read<UpdateApplicationConfigRequest>(R"({"key":"k","value":"v","type":"Int"})")),
            R"({"key":"k","value":"v"})");

  EXPECT_EQ(Write(Read<GetBannerResponse>(R"({"active":true})")), R"({"active":true})");
  const auto banner = Read<GetBannerResponse>(R"({"active":false,"severity":null,"text":null})");
  EXPECT_FALSE(banner.SeverityOption.IsSet());
  EXPECT_EQ(Write(banner), R"({"active":false,"text":null})");
  EXPECT_EQ(Write(Read<GetBannerResponse>(R"({"active":true,"severity":"info"})")),
            R"({"active":true,"severity":null})");
  EXPECT_EQ(Read<GetBannerResponse>(R"({"active":true,"severity":"Warning","severity":null})").Severity(),
            BannerSeverity::Warning);
  ExpectFailures<GetBannerResponse>({
      {R"({"active":true,"severity":1})", kWrongToken},
      {R"({"active":"true"})", kWrongToken},
      {R"({"active":1})", kWrongToken},
      {"{}", Required("active", "GetBannerResponse")},
      {R"({"active":null})", NotNull("active", "GetBannerResponse")},
      {R"({"Active":true})", Required("active", "GetBannerResponse")},
  });
  GetBannerResponse shown(true, BannerSeverity::Maintenance, std::string("Down at noon"));
  EXPECT_EQ(shown.ToString(),
            "class GetBannerResponse {\n  Active: True\n  Severity: Maintenance\n  Text: Down at noon\n}\n");
  EXPECT_EQ(Write(shown), R"({"active":true,"severity":"Maintenance","text":"Down at noon"})");
  shown.SetSeverity(std::nullopt);
  EXPECT_EQ(Write(shown), R"({"active":true,"severity":null,"text":"Down at noon"})");
}

}  // namespace
}  // namespace halvern::relay::server::masterapi::model
