// Player admission over a migrated database and the relay's ticket store:
// the order of the checks, the password rule, the re-check after the ticket,
// the administrator bypass of the whitelist and the eviction of players the
// whitelist no longer admits.
#include <gtest/gtest.h>

#include "../web/WebDbFixture.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/web/admission/PlayerAccessService.hpp"
#include "halvern/web/data/BannedPlayerRepository.hpp"
#include "halvern/web/data/PermissionRepository.hpp"
#include "halvern/web/data/SettingsRepository.hpp"
#include "halvern/web/data/UserRepository.hpp"
#include "halvern/web/data/WhitelistedPlayerRepository.hpp"

namespace halvern::relay::web {
namespace {

using R = PlayerAccessDenialReason;

// Takes the place of the relay's kicker: it keeps the kicked users in call order, so a test can
// compare the whole list, and fails the test when a reason other than Kicked is given.
struct RecordingKicker : server::IPlayerKicker {
  std::vector<native::Guid> kicked;
  void KickPlayer(const native::Guid& user, server::DisconnectedReason reason) override {
    EXPECT_EQ(reason, server::DisconnectedReason::Kicked);
    kicked.push_back(user);
  }
};

// Reports a ban from the n-th question on (a ban that comes in between the checks).
struct LateBan final : IBannedPlayerRepository {
  // The default is about a billion, which no test reaches, so no ban is reported. With banned_from
  // = 2 the first question answers false (1 >= 2) and the second true (2 >= 2).
  int calls = 0, banned_from = 1 << 30;
  bool IsBanned(std::string_view) override { return ++calls >= banned_from; }
  std::int32_t GetActiveCount() override { return 0; }
  TextSet GetActiveGuids(std::span<const std::string>) override { return {}; }
  TextSet GetAllActiveGuids() override { return {}; }
  bool Ban(std::string_view, std::optional<std::int64_t>, const std::optional<std::string>&,
           std::optional<UtcDateTime>) override {
    return true;
  }
  bool Unban(std::string_view) override { return true; }
};

class PlayerAccess : public testing::WebDbTest {
 protected:
  // Builds a new service on each call. The option structs are copied here, so a change to server_
  // or list_ counts only for services made after it, while connected_ and server_banned_ are read
  // through the lambdas when the service asks. Tickets and kicker are shared, so a ticket issued
  // by one service is known to the next.
  PlayerAccessService Make(std::shared_ptr<IBannedPlayerRepository> bans = nullptr) {
    PlayerAccessService::Dependencies d;
    d.tickets = tickets_;
    d.kicker = kicker_;
    d.connected_players = [this] { return connected_; };
    d.server_options = std::make_shared<server::ServerOptions>(server_);
    d.list_options = std::make_shared<server::ServerListOptions>(list_);
    d.server_banned = [this] { return server_banned_; };
    d.users = std::make_shared<UserRepository>(*uow_);
    d.bans = bans ? bans : std::make_shared<BannedPlayerRepository>(*uow_);
    d.whitelist = std::make_shared<WhitelistedPlayerRepository>(*uow_);
    d.settings = std::make_shared<SettingsRepository>(*uow_);
    return PlayerAccessService(std::move(d));
  }
  // Empty means admitted. An admission has an effect: it leaves a ticket in tickets_, and the
  // eviction test builds on that.
  std::optional<R> Reason(const native::Guid& who, std::string_view password = "") {
    return Make().Admit(who, password).DenialReason;
  }
  // An administrator here is an account with the users.manage permission. The account goes in
  // first, because SetPermissions needs the id that Insert returns.
  void Admin(const native::Guid& who) {
    auto id = UserRepository(*uow_).Insert(who.ToString(), "admin", std::nullopt, false);
    const std::string manage[] = {"users.manage"};
    PermissionRepository(*uow_).SetPermissions(id, manage);
  }

  std::shared_ptr<server::ConnectionTicketStore> tickets_ =
      std::make_shared<server::ConnectionTicketStore>(logging::Logger());
  std::shared_ptr<RecordingKicker> kicker_ = std::make_shared<RecordingKicker>();
  server::ServerOptions server_;
  server::ServerListOptions list_;
  int connected_ = 0;
  bool server_banned_ = false;
  native::Guid player_ = native::Guid::NewGuid();
};

// Most steps set up two grounds for refusal at once and look at which one is reported; removing
// the first then brings out the next.
TEST_F(PlayerAccess, ChecksInOrder) {
  Admin(player_);
  SettingsRepository(*uow_).Set("whitelist.enforced", "true");
  WhitelistedPlayerRepository(*uow_).Add(player_.ToString(), std::nullopt, std::nullopt);
  server_banned_ = true;
  EXPECT_EQ(Reason(player_), R::ServerBanned);  // even a whitelisted administrator
  server_banned_ = false;

  const auto banned = native::Guid::NewGuid();
  BannedPlayerRepository(*uow_).Ban(banned.ToString(), std::nullopt, std::nullopt, std::nullopt);
  list_.MaxPlayers = 4;
  connected_ = 4;
  EXPECT_EQ(Reason(banned), R::Banned) << "listing disabled: no player limit";
  list_.Enabled = true;
  EXPECT_EQ(Reason(banned), R::ServerFull);  // the limit comes before the ban
  // Three of four places taken: the limit no longer applies, and the ban behind it shows.
  connected_ = 3;
  EXPECT_EQ(Reason(banned), R::Banned);
}

// In UTF-8 "Grüße" is 7 bytes, as ü and ß take two each, so its Base64 has 12 characters with "=="
// at the end. Refused are the form without padding, the plain text, a changed first character, and
// the first 8 characters, which cover only 6 of the 7 bytes.
TEST_F(PlayerAccess, PasswordIsBase64OfTheUtf8TextComparedExactly) {
  EXPECT_EQ(Reason(player_, "%%% not base64"), std::nullopt);  // no password: anything passes
  server_.Password = "Grüße";
  const struct {
    std::string header;
    std::optional<R> reason;
  } cases[] = {
      {"", R::PasswordRequired},   {"R3LDvMOfZQ==", std::nullopt},     {"R3LDvMOfZQ", R::WrongPassword},
      {"Grüße", R::WrongPassword}, {"Z3LDvMOfZQ==", R::WrongPassword}, {"R3LDvMOf", R::WrongPassword},
  };
  for (const auto& c : cases) {
    // A matching case leaves a ticket behind; each case starts without one.
    tickets_->RevokeAll();
    EXPECT_EQ(Reason(player_, c.header), c.reason) << c.header;
  }
}

TEST_F(PlayerAccess, TicketIsRecheckedAndAConnectedUserIsRefused) {
  auto late = std::make_shared<LateBan>();
  late->banned_from = 2;  // the second check sees the ban
  auto admission = Make(late).Admit(player_, "");
  // The first question found no ban, so a ticket was issued; the second question, asked after it,
  // turned the admission into a refusal.
  EXPECT_EQ(admission.DenialReason, R::Banned);
  EXPECT_TRUE(tickets_->GetActiveUsers().empty());  // the ticket just issued was revoked

  auto ok = Make().Admit(player_, "");
  ASSERT_TRUE(ok.Ticket);
  native::Guid user;
  api::multiplayer::ConnectionTicket reconnect;
  // Redeeming the ticket opens the session and fills in user; from here the player counts as
  // connected, until Release ends it.
  ASSERT_TRUE(tickets_->TryBeginSession(*ok.Ticket, user, reconnect));
  EXPECT_EQ(Reason(player_), R::AlreadyConnected);
  tickets_->Release(user);
  EXPECT_EQ(Reason(player_), std::nullopt);
}

TEST_F(PlayerAccess, WhitelistWithAdministratorBypassAndEviction) {
  logging::ScopedLogCapture capture;
  const auto admin = native::Guid::NewGuid(), member = native::Guid::NewGuid();
  Admin(admin);
  WhitelistedPlayerRepository(*uow_).Add(member.ToString(), std::nullopt, std::nullopt);
  // Enforcement off: everyone is admitted and nobody is evicted.
  ASSERT_EQ(Reason(player_), std::nullopt);
  ASSERT_EQ(Reason(admin), std::nullopt);
  ASSERT_EQ(Reason(member), std::nullopt);
  // The three admissions above left three users for the eviction to consider.
  Make().EvictInadmissible();
  EXPECT_TRUE(kicker_->kicked.empty());

  SettingsRepository(*uow_).Set("whitelist.enforced", "true");
  Make().EvictInadmissible();
  // Only the player who is neither listed nor an administrator goes; the member and the
  // administrator stay.
  EXPECT_EQ(kicker_->kicked, std::vector<native::Guid>{player_});

  EXPECT_EQ(Reason(native::Guid::NewGuid()), R::NotWhitelisted);
  // Emptied so that the bypass line searched for below can only come from the administrator's next
  // admission.
  capture.Sink().Clear();
  tickets_->RevokeAll();
  EXPECT_EQ(Reason(admin), std::nullopt);
  bool bypass = false;
  for (const auto& r : capture.Records())
    bypass |= r.level == logging::LogLevel::Warning &&
              r.message.find("Whitelist bypass") != std::string::npos &&
              r.message.find(admin.ToString()) != std::string::npos;
  EXPECT_TRUE(bypass);
}

}  // namespace
}  // namespace halvern::relay::web
