/*
 * Calls the setup endpoints as plain functions, without routes or HTTP, against the fixture's
 * database and a PIN store with a known PIN. Tests write an admin through uow_ and hand the
 * endpoint a permission repository over the same unit of work, from which it decides whether setup
 * is already done. The store carries the failure count and the setup token from one call to the
 * next, and the assertions read both.
 */
#include "halvern/web/setup/SetupEndpoints.hpp"

#include <gtest/gtest.h>

#include "WebDbFixture.hpp"
#include "halvern/web/data/UserRepository.hpp"

namespace halvern::relay::web {
namespace {

using Answer = SetupEndpoints::PinAnswer;

class SetupEndpointsTest : public testing::WebDbTest {
 protected:
  // A null permission adds no permission row, so the superuser flag alone has to make the account
  // an admin. The id and name are the same on every call, so call it once per test.
  void MakeAdmin(bool superuser, const char* permission) {
    UserRepository users(*uow_);
    const auto id = users.Insert("0a1b2c3d-0000-4000-8000-00000000000a", "admin", std::nullopt, superuser);
    if (permission) PermissionRepository(*uow_).AddPermission(id, permission);
  }
  SetupPinStore store_{"042042", 20, {}};
};

TEST_F(SetupEndpointsTest, StatusIsTrueOnceASuperuserOrAUsersManageHolderExists) {
  PermissionRepository permissions(*uow_);
  EXPECT_FALSE(SetupEndpoints::GetStatus(permissions).Initialized);
  MakeAdmin(false, "users.manage");
  EXPECT_TRUE(SetupEndpoints::GetStatus(permissions).Initialized);
}

TEST_F(SetupEndpointsTest, PinAnswersInTheirOrder) {
  PermissionRepository permissions(*uow_);
  const struct {
    std::string pin;
    Answer answer;
  } cases[] = {
      {"042042", Answer::CookieIssued},
      {"42042", Answer::InvalidPin},  // compared as text: the leading zero counts
      {"042042\n", Answer::InvalidPin},
      {"", Answer::InvalidPin},  // a body without "Pin"
  };
  // The accepted first case does not end the run: the three wrong ones after it are still refused
  // one by one, well within the budget of 20.
  for (const auto& c : cases) {
    const auto result = SetupEndpoints::VerifyPin(store_, permissions, VerifyPinRequest(c.pin));
    EXPECT_EQ(result.answer, c.answer) << c.pin;
    EXPECT_EQ(result.token.empty(), c.answer != Answer::CookieIssued);
  }
}

TEST_F(SetupEndpointsTest, ARightPinTwiceLeavesOnlyTheSecondTokenValid) {
  PermissionRepository permissions(*uow_);
  const auto first = SetupEndpoints::VerifyPin(store_, permissions, VerifyPinRequest("042042"));
  const auto second = SetupEndpoints::VerifyPin(store_, permissions, VerifyPinRequest("042042"));
  EXPECT_FALSE(store_.MatchesSetupToken(first.token));
  EXPECT_TRUE(store_.MatchesSetupToken(second.token));
}

TEST_F(SetupEndpointsTest, AnExistingAdminAnswersConflictWithoutLookingAtThePin) {
  MakeAdmin(true, nullptr);
  PermissionRepository permissions(*uow_);
  EXPECT_EQ(SetupEndpoints::VerifyPin(store_, permissions, VerifyPinRequest("042042")).answer,
            Answer::AlreadyInitialized);
  EXPECT_EQ(SetupEndpoints::VerifyPin(store_, permissions, VerifyPinRequest("000000")).answer,
            Answer::AlreadyInitialized);
  EXPECT_EQ(store_.FailedAttempts(), 0);  // no guess was counted
  EXPECT_FALSE(store_.SetupToken());
}

TEST_F(SetupEndpointsTest, ASpentBudgetRefusesTheRightPin) {
  PermissionRepository permissions(*uow_);
  // A budget of two is spent by "1" and "2". The right PIN then gets the same InvalidPin as a
  // wrong one, so the answer does not tell that the store is locked.
  SetupPinStore store("042042", 2, {});
  SetupEndpoints::VerifyPin(store, permissions, VerifyPinRequest("1"));
  SetupEndpoints::VerifyPin(store, permissions, VerifyPinRequest("2"));
  EXPECT_EQ(SetupEndpoints::VerifyPin(store, permissions, VerifyPinRequest("042042")).answer,
            Answer::InvalidPin);
  EXPECT_FALSE(store.SetupToken());
}

TEST(SetupCookieTest, TheCookieHasItsAttributesAndSecureOnlyOverHttps) {
  const std::string token(64, 'A');
  EXPECT_EQ(SetupEndpoints::SetupCookieHeader(token, false),
            "halvern_setup=" + token + "; max-age=600; path=/; samesite=lax; httponly");
  EXPECT_EQ(SetupEndpoints::SetupCookieHeader(token, true),
            "halvern_setup=" + token + "; max-age=600; path=/; secure; samesite=lax; httponly");
}

}  // namespace
}  // namespace halvern::relay::web
