// The table's choice of a connection to close for room: one whose request
// has come but is not yet read is passed over; an answer behind its rate
// goes before any waiting one, the first to fall behind first, and an
// answer that keeps it (busy) never.
#include "halvern/web/http/ConnectionTable.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>

namespace halvern::relay::web {
namespace {

struct Closable final : ConnectionTable::IClosable {
  int closed = 0;
  void CloseForRoom() override { ++closed; }
};

// A connected pair: the server's end is looked at, the client's writes.
struct SocketPair {
  std::array<int, 2> fds{-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0); }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  int Server() const { return fds[0]; }
  void ClientSends() const { ASSERT_EQ(::write(fds[1], "GET / HTTP/1.1\r\n\r\n", 18), 18); }
  void ServerReads() const {
    char buffer[64];
    ASSERT_GT(::read(fds[0], buffer, sizeof buffer), 0);
  }
};

struct Waiter {
  std::shared_ptr<Closable> owner = std::make_shared<Closable>();
  std::shared_ptr<ConnectionTable::Place> place;
};

Waiter Enter(ConnectionTable& table, std::size_t shard, int fd) {
  ConnectionTable::Room room{};
  Waiter w;
  w.place = table.Open(shard, room);
  EXPECT_TRUE(w.place);
  w.place->Attach(w.owner);
  w.place->Socket(fd);
  w.place->Waiting();
  return w;
}

TEST(ConnectionTable, AWaitingConnectionWhoseRequestCameUnreadIsNotClosedForRoom) {
  ConnectionTable table(2, 2);
  SocketPair older, newer;
  auto first = Enter(table, 0, older.Server());
  auto second = Enter(table, 1, newer.Server());

  // The oldest has a request come, not yet read: the newer idle one goes.
  older.ClientSends();
  EXPECT_EQ(table.MakeRoom(), ConnectionTable::Room::Waiting);
  EXPECT_EQ(first.owner->closed, 0);
  EXPECT_EQ(second.owner->closed, 1);

  // With every waiting one's request come, none is closed.
  auto third = Enter(table, 1, newer.Server());
  newer.ClientSends();
  EXPECT_EQ(table.MakeRoom(), ConnectionTable::Room::None);
  EXPECT_EQ(first.owner->closed + third.owner->closed, 0);

  // Once read, the oldest is idle again, and the first to go.
  older.ServerReads();
  EXPECT_EQ(table.MakeRoom(), ConnectionTable::Room::Waiting);
  EXPECT_EQ(first.owner->closed, 1);
}

TEST(ConnectionTable, AWaitingConnectionWithoutASocketToLookAtIsIdle) {
  ConnectionTable table(1, 1);
  auto only = Enter(table, 0, -1);
  EXPECT_EQ(table.MakeRoom(), ConnectionTable::Room::Waiting);
  EXPECT_EQ(only.owner->closed, 1);
}

TEST(ConnectionTable, AnAnswerBehindItsRateIsClosedBeforeTheWaitingAndABusyOneNever) {
  ConnectionTable table(4, 2);
  auto waiting = Enter(table, 0, -1);
  auto busy = Enter(table, 1, -1);
  busy.place->Busy();
  auto later = Enter(table, 0, -1);
  later.place->Busy();
  auto earlier = Enter(table, 1, -1);
  earlier.place->Busy();
  earlier.place->AnswerBehind();
  later.place->AnswerBehind();
  later.place->AnswerBehind();  // told again: keeps its turn

  EXPECT_EQ(table.MakeRoom(), ConnectionTable::Room::SlowAnswer);
  EXPECT_EQ(earlier.owner->closed, 1);
  EXPECT_EQ(later.owner->closed, 0);
  // Caught up again (busy): no longer closable; the waiting one goes.
  later.place->Busy();
  EXPECT_EQ(table.MakeRoom(), ConnectionTable::Room::Waiting);
  EXPECT_EQ(waiting.owner->closed, 1);
  EXPECT_EQ(table.MakeRoom(), ConnectionTable::Room::None);
  EXPECT_EQ(busy.owner->closed + later.owner->closed, 0);
}

}  // namespace
}  // namespace halvern::relay::web
