// The body budget's own rules: a body holds what its storage grew to,
// reserved before it grows and never past its declared length; each share
// bounds what its holders hold together; one account has one upload in
// flight while the budget is short; everything is given back on release.
#include "halvern/web/http/BodyBudget.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace halvern::relay::web {
namespace {

using Verdict = BodyBudget::Verdict;

TEST(BodyBudget, ABodyHoldsWhatItGrewToNeverItsDeclaredLengthUpFront) {
  auto budget = std::make_shared<BodyBudget>(1'000'000);
  BodyBudget::Reservation r;
  ASSERT_EQ(budget->Admit(r, budget->NewConnection(), "10.0.0.1", {}, 100'000, 100'000, "10.0.0.1"),
            Verdict::Admitted);
  EXPECT_EQ(budget->Held(), 0u);
  std::string body;
  std::uint64_t last = 0;
  for (std::size_t sent = 0; sent < 100'000; sent += 1000) {
    ASSERT_TRUE(budget->Grow(r, body, 1000, 100'000, 100'000, "10.0.0.1"));
    body.append(1000, 'b');
    // Reserved before it grew, so what is held always covers the storage.
    EXPECT_GE(budget->Held(), body.capacity());
    EXPECT_GE(budget->Held(), last);
    last = budget->Held();
  }
  EXPECT_EQ(budget->Held(), 100'000u);  // doubling stops at the declared length
  r.Release();
  EXPECT_EQ(budget->Held(), 0u);
}

TEST(BodyBudget, EachShareBoundsItsHoldersTogether) {
  // 100,000 bytes: a quarter for an address, a connection, an account; half for the unverified.
  auto budget = std::make_shared<BodyBudget>(100'000);
  struct Case {
    const char* name;
    const char* address[2];
    bool same_connection;
    const char* account[2];
    bool verified;
    Verdict second;  // of a body of 20,000 beside one holding 20,000
  };
  const Case cases[] = {
      {"two addresses, two accounts", {"a", "b"}, false, {"user:1", "user:2"}, true, Verdict::Admitted},
      {"one address", {"a", "a"}, false, {"user:1", "user:2"}, true, Verdict::Full},
      {"one connection", {"a", "b"}, true, {"user:1", "user:2"}, true, Verdict::Full},
      {"one account", {"a", "b"}, false, {"user:1", "user:1"}, true, Verdict::Full},
  };
  for (const auto& k : cases) {
    auto shared = budget->NewConnection();
    BodyBudget::Reservation first, second;
    ASSERT_EQ(
        budget->Admit(first, shared, k.address[0], {k.account[0], k.verified, false}, 20'000, 20'000, ""),
        Verdict::Admitted)
        << k.name;
    ASSERT_TRUE(budget->Reserve(first, 20'000, "")) << k.name;
    const auto connection = k.same_connection ? shared : budget->NewConnection();
    EXPECT_EQ(budget->Admit(second, connection, k.address[1], {k.account[1], k.verified, false}, 20'000,
                            20'000, ""),
              k.second)
        << k.name;
    // What could never fit its smallest share is too large, whoever asks.
    BodyBudget::Reservation huge;
    EXPECT_EQ(budget->Admit(huge, budget->NewConnection(), "c", {}, 30'000, 30'000, ""), Verdict::TooLarge)
        << k.name;
  }
  EXPECT_EQ(budget->Held(), 0u);
  // The unverified together, from four addresses: 20,000 + 20,000 + 10,000
  // fill their half; the third cannot grow past it, nor the fourth start.
  BodyBudget::Reservation held[4];
  const struct {
    const char* address;
    std::uint64_t declared;
    Verdict verdict;
  } unverified[] = {{"a", 20'000, Verdict::Admitted},
                    {"b", 20'000, Verdict::Admitted},
                    {"c", 10'000, Verdict::Admitted},
                    {"d", 1, Verdict::Full}};
  for (int i = 0; i < 4; ++i) {
    const auto& u = unverified[i];
    ASSERT_EQ(budget->Admit(held[i], budget->NewConnection(), u.address, {}, u.declared, 20'000, ""),
              u.verdict)
        << i;
    if (u.verdict == Verdict::Admitted) ASSERT_TRUE(budget->Reserve(held[i], u.declared, "")) << i;
  }
  EXPECT_FALSE(budget->Reserve(held[2], 10'001, ""));
  EXPECT_EQ(budget->Held(), 50'000u);
}

TEST(BodyBudget, OneAccountHasOneUploadInFlightWhileTheBudgetIsShort) {
  auto budget = std::make_shared<BodyBudget>(4'000'000);  // an account's share: 1,000,000
  const BodyBudget::Caller player{"token:1", false, true};
  BodyBudget::Reservation first, second, third, small[2];
  ASSERT_EQ(budget->Admit(first, budget->NewConnection(), "a", player, 1'000'000, 1'000'000, ""),
            Verdict::Admitted);
  EXPECT_EQ(budget->Admit(second, budget->NewConnection(), "a", player, 1'000'000, 1'000'000, ""),
            Verdict::UploadInFlight);
  // A chunked upload promises its route's limit.
  EXPECT_EQ(budget->Admit(third, budget->NewConnection(), "a", player, 0, 1'000'000, ""),
            Verdict::UploadInFlight);
  // Another account is not held back; the first one's again once it is done.
  EXPECT_EQ(
      budget->Admit(second, budget->NewConnection(), "b", {"user:2", true, true}, 1'000'000, 1'000'000, ""),
      Verdict::Admitted);
  first.Release();
  EXPECT_EQ(budget->Admit(third, budget->NewConnection(), "a", player, 1'000'000, 1'000'000, ""),
            Verdict::Admitted);
  // Room to spare: two small uploads of one account at once.
  const BodyBudget::Caller admin{"user:3", true, true};
  for (auto& r : small)
    EXPECT_EQ(budget->Admit(r, budget->NewConnection(), "c", admin, 100'000, 1'000'000, ""),
              Verdict::Admitted);
}

}  // namespace
}  // namespace halvern::relay::web
