// The account and sign-in models from their own examples: secrets never in
// the text forms, the optional dates, the text kept as text.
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

TEST(AccountModelsTest, SignInAndRefresh) {
  const std::string LC = "LoginCommand";
  ExpectFailures<LoginCommand>({
      {"{}", Required("rememberMe", LC)},
      {R"({"rememberMe":null})", Required("email", LC)},
      {R"({"rememberMe":null,"email":"e","password":"p"})", NotNull("rememberMe", LC)},
      {R"({"rememberMe":"true","email":"e","password":"p"})", kWrongToken},
      {R"({"rememberMe":1,"email":"e","password":"p"})", kWrongToken},
  });
  const LoginCommand login(false, "a@b", "hunter2");
  EXPECT_EQ(Write(login), R"({"rememberMe":false,"email":"a@b","password":"hunter2"})");
  EXPECT_EQ(login.ToString(), "class LoginCommand {\n  RememberMe: False\n  Email: a@b\n  Password: \n}\n");

  const auto ok = Read<AuthResult>(R"({"succeeded":true})");
  EXPECT_FALSE(ok.AccessTokenOption.IsSet() || ok.RefreshTokenOption.IsSet() || ok.ExpirationOption.IsSet() ||
               ok.MessageOption.IsSet());
  EXPECT_EQ(Write(ok), R"({"succeeded":true})");
  EXPECT_EQ(Write(Read<AuthResult>(R"({"succeeded":false,"accessToken":null})")),
            R"({"succeeded":false,"accessToken":null})");
  EXPECT_EQ(ReadFailure<AuthResult>(R"({"succeeded":null,"accessToken":"a","message":"m"})"),
            NotNull("succeeded", "AuthResult"));
  EXPECT_EQ(ReadFailure<AuthResult>(R"({"accessToken":"a"})"), Required("succeeded", "AuthResult"));
  const auto dated = Read<AuthResult>(R"({"succeeded":true,"expiration":"2024-05-01T12:00:00+02:00"})");
  EXPECT_EQ(Write(dated), R"({"succeeded":true,"expiration":"2024-05-01T10:00:00.0000000\u002B00:00"})");
  EXPECT_EQ(Write(Read<AuthResult>(R"({"succeeded":true,"expiration":null})")),
            R"({"succeeded":true,"expiration":null})");
  // An expiry that no form reads is refused, never taken as "no expiry".
  EXPECT_EQ(ReadFailure<AuthResult>(R"({"succeeded":true,"expiration":"tomorrow"})"), kUnsupported);
  EXPECT_EQ(ReadFailure<AuthResult>(R"({"succeeded":true,"expiration":5})"), kUnsupported);
  AuthResult tokens(true, std::string("access"), std::string("refresh"));
  tokens.SetMessage("hello");
  EXPECT_EQ(tokens.ToString(),
            "class AuthResult {\n  Succeeded: True\n  AccessToken: \n  RefreshToken: \n  Expiration: \n  "
            "Message: hello\n}\n");

  const std::string expiry = R"({"succeeded":true,"accessTokenExpiration":"2024-05-01T12:00:00+02:00"})";
  EXPECT_EQ(Write(Read<RefreshAuthResult>(expiry)),
            R"({"succeeded":true,"accessTokenExpiration":"2024-05-01T12:00:00\u002B02:00"})");
  EXPECT_EQ(Write(Read<RefreshAuthResult>(R"({"succeeded":true,"accessTokenExpiration":"tomorrow"})")),
            R"({"succeeded":true,"accessTokenExpiration":"tomorrow"})");
  EXPECT_EQ(ReadFailure<RefreshRequest>("{}"), Required("refreshToken", "RefreshRequest"));
  EXPECT_EQ(ReadFailure<RefreshRequest>(R"({"refreshToken":null})"),
            NotNull("refreshToken", "RefreshRequest"));
  EXPECT_EQ(RefreshRequest("r").ToString(), "class RefreshRequest {\n  RefreshToken: \n}\n");
  EXPECT_EQ(RefreshAuthResult(true, std::string("a"), std::string("")).ToString(),
            "class RefreshAuthResult {\n  Succeeded: True\n  AccessToken: \n  RefreshToken: \n  "
            "AccessTokenExpiration: \n}\n");
}

TEST(AccountModelsTest, Discord) {
  EXPECT_EQ(client::DeserializeEnum<DiscordIntent>(R"("Link")"), DiscordIntent::Link);
  EXPECT_EQ(client::DeserializeEnum<DiscordIntent>(R"("Login")"), DiscordIntent::Login);
  for (const char* text : {R"("link")", R"("LOGIN")", "null"})
    EXPECT_EQ(Capture([&] { client::DeserializeEnum<DiscordIntent>(text); }), kJson) << text;
  EXPECT_EQ(Capture([] { client::DeserializeEnum<DiscordIntent>("1"); }), kWrongToken);
  for (int v : {0, 3})
    EXPECT_EQ(Capture([&] { json::EnumToJsonValue(static_cast<DiscordIntent>(v)); }), Unhandled(v));
  EXPECT_EQ(client::SerializeEnum<DiscordIntent>(std::nullopt), "null");
  EXPECT_EQ(client::SerializeEnum<DiscordIntent>(DiscordIntent::Login), R"("Login")");

  EXPECT_EQ(ReadFailure<DiscordLinkRequest>(R"({"code":null})"), Required("state", "DiscordLinkRequest"));
  EXPECT_EQ(ReadFailure<DiscordLoginRequest>(R"({"code":null,"state":"s"})"),
            NotNull("code", "DiscordLoginRequest"));
  const std::string DP = "DiscordLoginPkceRequest";
  EXPECT_EQ(Write(Read<DiscordLoginPkceRequest>(R"({"clientVerifier":"v","code":"c"})")),
            R"({"code":"c","clientVerifier":"v"})");
  EXPECT_EQ(ReadFailure<DiscordLoginPkceRequest>(R"({"code":"c","ClientVerifier":"v"})"),
            Required("clientVerifier", DP));
  EXPECT_EQ(ReadFailure<DiscordLoginPkceRequest>(R"({"code":"c","client_verifier":"v"})"),
            Required("clientVerifier", DP));
  EXPECT_EQ(DiscordLoginPkceRequest("c", "v").ToString(),
            "class DiscordLoginPkceRequest {\n  Code: \n  ClientVerifier: \n}\n");
  EXPECT_EQ(DiscordLinkRequest("c", "st").ToString(),
            "class DiscordLinkRequest {\n  Code: \n  State: st\n}\n");
}

TEST(AccountModelsTest, AccountsAndPasswords) {
  const std::string user = R"({"username":"u","password":"p","email":"e","confirmPassword":"q"})";
  const auto c = Read<CreateUserRequest>(user);
  EXPECT_FALSE(c.ExpirationOption.IsSet());
  EXPECT_EQ(Write(c), user);
  EXPECT_EQ(c.ToString(),
            "class CreateUserRequest {\n  Username: u\n  Password: \n  Email: e\n  ConfirmPassword: \n  "
            "Expiration: \n}\n");
  EXPECT_EQ(Write(Read<CreateUserRequest>(Plus(user, "expiration", "null"))),
            Plus(user, "expiration", "null"));
  EXPECT_EQ(ReadFailure<CreateUserRequest>(Plus(user, "expiration", R"("soon")")), kUnsupported);
  EXPECT_EQ(ReadFailure<CreateUserRequest>(R"({"username":null,"email":"e","confirmPassword":"q"})"),
            Required("password", "CreateUserRequest"));
  const std::string SR = "SendPasswordResetEmailRequest";
  EXPECT_EQ(ReadFailure<SendPasswordResetEmailRequest>("{}"), Required("email", SR));
  EXPECT_EQ(ReadFailure<SendPasswordResetEmailRequest>(R"({"Email":"e"})"), Required("email", SR));
  EXPECT_EQ(ReadFailure<SendPasswordResetEmailRequest>(R"({"email":null})"), NotNull("email", SR));
  EXPECT_EQ(ReadFailure<ChangePasswordRequest>(R"({"oldPassword":"o"})"),
            Required("newPassword", "ChangePasswordRequest"));
  EXPECT_EQ(ReadFailure<ChangePasswordRequest>(R"({"oldPassword":null,"newPassword":null})"),
            NotNull("oldPassword", "ChangePasswordRequest"));
  EXPECT_EQ(ChangePasswordRequest("old", "new").ToString(),
            "class ChangePasswordRequest {\n  OldPassword: \n  NewPassword: \n}\n");
  const auto reset =
      Read<PasswordResetRequest>(R"({"email":"e","token":"t","newPassword":"a","repeatPassword":"b"})");
  EXPECT_EQ(reset.ToString(),
            "class PasswordResetRequest {\n  Email: e\n  Token: \n  NewPassword: \n  RepeatPassword: \n}\n");
}

TEST(AccountModelsTest, ProfilesAndSignUp) {
  const std::string info = R"({"userGuid":"not-a-guid","email":"e","username":"u"})";
  const auto i = Read<UserInfoResponse>(info);
  EXPECT_FALSE(i.DiscordIdOption.IsSet() || i.BioOption.IsSet() || i.AvatarUrlOption.IsSet());
  EXPECT_EQ(Write(i), info);
  const auto d = Read<UserInfoResponse>(Plus(info, "discordId", "null"));
  EXPECT_EQ(Write(d), Plus(info, "discordId", "null"));
  EXPECT_NE(d.ToString().find("  DiscordId: \n"), std::string::npos);
  EXPECT_EQ(ReadFailure<UserInfoResponse>(R"({"userGuid":null,"username":"u"})"),
            Required("email", "UserInfoResponse"));
  EXPECT_EQ(ReadFailure<UserInfoResponse>(R"({"userGuid":5,"email":"e","username":"u"})"), kWrongToken);
  EXPECT_EQ(
      Write(Read<PublicUserInfoResponse>(R"({"userGuid":"g","username":"u","email":"e","discordId":"d"})")),
      R"({"username":"u"})");
  PublicUserInfoResponse p("u");
  p.SetBio(std::nullopt);
  EXPECT_EQ(Write(p), R"({"username":"u","bio":null})");

  const std::string AS = "AlphaSignupRequestDto";
  EXPECT_EQ(Write(Read<AlphaSignupRequestDto>(R"({"timezone":"UTC","preferredTimeSlots":[]})")),
            R"({"timezone":"UTC","preferredTimeSlots":[]})");
  ExpectFailures<AlphaSignupRequestDto>({
      {R"({"preferredTimeSlots":["a"]})", Required("timezone", AS)},
      {R"({"timezone":null,"preferredTimeSlots":null})", NotNull("timezone", AS)},
      {R"({"Timezone":"UTC","preferredTimeSlots":[]})", Required("timezone", AS)},
      {R"({"timezone":"UTC","preferredTimeSlots":{}})", kJson},
  });
  const std::string status = R"({"hasAccess":true,"signedUp":false,"timeSlots":[]})";
  EXPECT_EQ(Write(Read<SignupStatusResponse>(status)), status);
  const std::string nulls = Plus(Plus(status, "timeZone", "null"), "createdAt", "null");
  EXPECT_EQ(Write(Read<SignupStatusResponse>(nulls)), nulls);
  EXPECT_FALSE(Read<SignupStatusResponse>(Plus(status, "timezone", R"("UTC")")).VarTimeZoneOption.IsSet());
  EXPECT_EQ(Write(Read<SignupStatusResponse>(Plus(status, "createdAt", R"("2024-05-01T12:00:00+02:00")"))),
            Plus(status, "createdAt", R"("2024-05-01T10:00:00.0000000\u002B00:00")"));
  const std::string SS = "SignupStatusResponse";
  EXPECT_EQ(ReadFailure<SignupStatusResponse>(R"({"hasAccess":null,"signedUp":true,"timeSlots":[]})"),
            NotNull("hasAccess", SS));
  EXPECT_EQ(ReadFailure<SignupStatusResponse>(R"({"hasAccess":null,"timeSlots":[]})"),
            Required("signedUp", SS));
  SignupStatusResponse later = Read<SignupStatusResponse>(status);
  later.SetVarTimeZone(std::nullopt);
  EXPECT_EQ(Write(later), Plus(status, "timeZone", "null"));
  EXPECT_EQ(ReadFailure<AnswerSurveyRequestDto>(
                R"({"answers":"a","language":"en","startedAt":null,"finishedAt":"2024-05-01T10:00:00Z"})"),
            kUnsupported);
  EXPECT_EQ(Write(SurveyStatusResponseDto(false)), R"({"hasAnswered":false})");
  EXPECT_EQ(SurveyStatusResponseDto(false).ToString(),
            "class SurveyStatusResponseDto {\n  HasAnswered: False\n}\n");
}

}  // namespace
}  // namespace halvern::relay::server::masterapi::model
