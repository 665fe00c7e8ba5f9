/*
 * Follows one user's connection tickets from admission through sessions, reconnects and lost
 * connections to revocation. TryAdmit issues the first ticket, TryBeginSession trades a valid one
 * for a further reconnect ticket, and TryResolve tells whether a ticket still leads to its user.
 * Time comes from a clock the tests move by hand, so deadlines are checked without waiting.
 */
#include "halvern/server/network/ConnectionTicketStore.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace halvern::relay::server {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  // The store's clock captures this and reads now, so now is declared before the store, and a
  // Fixture must not be copied or moved.
  ConnectionTicketStore::TimePoint now =
      ConnectionTicketStore::TimePoint(std::chrono::seconds(1'700'000'000));
  ConnectionTicketStore store{logging::Logger(), [this] { return now; }, 30s};
  Guid user = Guid::NewGuid();

  ConnectionTicket Admit() {
    ConnectionTicket t;
    EXPECT_TRUE(store.TryAdmit(user, t));
    return t;
  }
  bool Resolves(const ConnectionTicket& t) {
    Guid u;
    return store.TryResolve(t, u) && u == user;
  }
};

TEST(ConnectionTicketStoreTest, AdmitTwiceReplacesTheUnusedTicket) {
  Fixture f;
  auto first = f.Admit();
  auto second = f.Admit();
  EXPECT_FALSE(first == second);
  EXPECT_FALSE(f.Resolves(first));
  EXPECT_TRUE(f.Resolves(second));
  EXPECT_EQ(f.store.GetActiveUsers(), std::vector<Guid>{f.user});
}

TEST(ConnectionTicketStoreTest, SessionsKeepTwoTicketsAndRetireTheOther) {
  Fixture f;
  auto admission = f.Admit();
  Guid u;
  ConnectionTicket reconnect1, reconnect2;
  ASSERT_TRUE(f.store.TryBeginSession(admission, u, reconnect1));
  EXPECT_EQ(u, f.user);
  EXPECT_TRUE(f.Resolves(admission));
  EXPECT_TRUE(f.Resolves(reconnect1));

  // The ticket just used and the newly issued one stay valid; the admission ticket, now the third,
  // is retired.
  ASSERT_TRUE(f.store.TryBeginSession(reconnect1, u, reconnect2));
  EXPECT_FALSE(f.Resolves(admission));
  EXPECT_TRUE(f.Resolves(reconnect1));
  EXPECT_TRUE(f.Resolves(reconnect2));

  // Connecting with the older one retires the newest reconnect ticket.
  ConnectionTicket reconnect3;
  ASSERT_TRUE(f.store.TryBeginSession(reconnect1, u, reconnect3));
  EXPECT_FALSE(f.Resolves(reconnect2));
  EXPECT_TRUE(f.Resolves(reconnect3));

  // A failed call also clears the user id, which still held f.user from the call before.
  ConnectionTicket unknown = NewConnectionTicket();
  EXPECT_FALSE(f.store.TryBeginSession(unknown, u, reconnect3));
  EXPECT_TRUE(u.IsEmpty());
}

TEST(ConnectionTicketStoreTest, ConnectedOrWithinDeadlineRefusesAdmission) {
  Fixture f;
  auto admission = f.Admit();
  Guid u;
  ConnectionTicket reconnect;
  ASSERT_TRUE(f.store.TryBeginSession(admission, u, reconnect));
  EXPECT_FALSE(f.store.RevokeAdmission(f.user, admission));  // already in session

  ConnectionTicket t;
  EXPECT_FALSE(f.store.TryAdmit(f.user, t));
  EXPECT_TRUE(t == ConnectionTicket{});
  EXPECT_TRUE(f.Resolves(reconnect));

  // The loss starts the 30-second deadline: after 10 s admission is still refused, and at exactly
  // 10 + 20 = 30 s it is granted, which ends the old reconnect ticket.
  f.store.OnConnectionLost(f.user);
  f.now += 10s;
  EXPECT_FALSE(f.store.TryAdmit(f.user, t));
  f.now += 20s;
  EXPECT_TRUE(f.store.TryAdmit(f.user, t));
  EXPECT_FALSE(f.Resolves(reconnect));

  ASSERT_TRUE(f.store.TryBeginSession(t, u, reconnect));
  // Release frees the user at once; the clock does not move before the next admission.
  f.store.Release(f.user);
  EXPECT_TRUE(f.store.TryAdmit(f.user, t));
}

TEST(ConnectionTicketStoreTest, RevokeAdmissionAndRevoke) {
  Fixture f;
  auto t = f.Admit();
  EXPECT_FALSE(f.store.RevokeAdmission(f.user, NewConnectionTicket()));
  EXPECT_TRUE(f.store.RevokeAdmission(f.user, t));
  EXPECT_FALSE(f.Resolves(t));
  // Revoking the admission already removed the user, so nothing is left to revoke.
  EXPECT_FALSE(f.store.Revoke(f.user));

  t = f.Admit();
  Guid u;
  ConnectionTicket r;
  ASSERT_TRUE(f.store.TryBeginSession(t, u, r));
  EXPECT_TRUE(f.store.Revoke(f.user));
  EXPECT_FALSE(f.Resolves(t));
  EXPECT_FALSE(f.Resolves(r));
  EXPECT_TRUE(f.store.GetActiveUsers().empty());

  f.Admit();
  f.store.RevokeAll();
  EXPECT_TRUE(f.store.GetActiveUsers().empty());
}

TEST(ConnectionTicketStoreTest, FingerprintIsShortAndNotTheValue) {
  auto t = NewConnectionTicket();
  auto fp = TicketFingerprint(t);
  EXPECT_EQ(fp.size(), 8u);
  EXPECT_EQ(t.ToString().find(fp), std::string::npos);
  EXPECT_EQ(fp, TicketFingerprint(t));
}

}  // namespace
}  // namespace halvern::relay::server
