// The table's choice of a connection to close for room: one whose request
// has come but is not yet read is passed over; the waiting go before any
// answer, answers by the time they have left at their own pace, and a busy
// connection never.
#include "halvern/web/http/ConnectionTable.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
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

// An answer's progress as a writer tells it: begun `age` ago, taken at
// `rate` bytes a second up to `paused` ago, `left` bytes to go.
std::shared_ptr<AnswerProgress> Answer(std::chrono::seconds age, std::uint64_t rate, std::uint64_t left,
                                       std::chrono::seconds paused = std::chrono::seconds(0)) {
  const auto now = AnswerProgress::Clock::now();
  const auto began = now - age;
  auto answer = std::make_shared<AnswerProgress>([] {}, began);
  answer->Begin(began);
  std::uint64_t taken = 0;
  for (auto at = std::chrono::seconds(1); at <= age; ++at) {
    if (at <= age - paused) taken += rate;
    answer->Tell(taken, left, began + at);
  }
  return answer;
}

// Waiting connections go before answers, and answers by the time they have
// left at their own pace: one that took nothing lately first, then the
// slow reader of a long answer, then the fast one; never one in its first
// second or about to end, never a busy one.
TEST(ConnectionTable, RoomComesFromTheWaitingThenTheAnswerFurthestBehind) {
  using std::chrono::seconds;
  ConnectionTable table(8, 3);
  auto waiting = Enter(table, 0, -1);
  auto busy = Enter(table, 1, -1);
  busy.place->Busy();
  struct Case {
    const char* name;
    std::shared_ptr<AnswerProgress> answer;
    std::size_t shard;
    Waiter waiter{};
  };
  Case cases[] = {
      {"8 KiB/s, 16 MB left", Answer(seconds(30), 8192, 16'000'000), 2},
      {"300 B/s, 4 MB left", Answer(seconds(30), 300, 4'000'000), 0},
      {"a burst, then nothing for 20 s", Answer(seconds(30), 1'000'000, 1'000'000, seconds(20)), 1},
      {"in its first second", Answer(seconds(0), 0, 1'000'000'000), 2},
      {"2 s from its end", Answer(seconds(30), 300, 600), 0},
  };
  for (auto& c : cases) {
    c.waiter = Enter(table, c.shard, -1);
    c.waiter.place->Answering(c.answer);
  }
  // A connection that began to wait a moment ago (a keep-alive one between
  // two requests of its client) goes only after every answer that can.
  for (int expected : {2, 1, 0}) {
    EXPECT_EQ(table.MakeRoom(), ConnectionTable::Room::Answer) << cases[expected].name;
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(cases[i].waiter.owner->closed, i == expected ? 1 : 0) << cases[i].name;
    EXPECT_EQ(waiting.owner->closed, 0);
    cases[expected].waiter.owner->closed = 0;
    cases[expected].waiter.place.reset();  // its connection goes
  }
  EXPECT_EQ(table.MakeRoom(), ConnectionTable::Room::Waiting);
  EXPECT_EQ(waiting.owner->closed, 1);
  EXPECT_EQ(table.MakeRoom(), ConnectionTable::Room::None);
  EXPECT_EQ(busy.owner->closed + cases[3].waiter.owner->closed + cases[4].waiter.owner->closed, 0);
}

// A place whose answer ended goes back to waiting (or busy) and is judged
// so; answering again it is judged by its new answer.
TEST(ConnectionTable, APlaceIsJudgedByTheAnswerItTellsLast) {
  using std::chrono::seconds;
  ConnectionTable table(2, 1);
  auto reader = Enter(table, 0, -1);
  reader.place->Answering(Answer(seconds(30), 300, 4'000'000));
  reader.place->Busy();  // its next request's handler runs
  EXPECT_EQ(table.MakeRoom(), ConnectionTable::Room::None);
  reader.place->Answering(Answer(seconds(0), 0, 4'000'000));  // a new answer, in its first second
  EXPECT_EQ(table.MakeRoom(), ConnectionTable::Room::None);
  reader.place->Answering(Answer(seconds(30), 300, 4'000'000));
  EXPECT_EQ(table.MakeRoom(), ConnectionTable::Room::Answer);
  EXPECT_EQ(reader.owner->closed, 1);
}

// A place lets go of its answer's progress once it is no longer answering,
// so that its connection can use it again for the next answer (a keep-alive
// request then makes none).
TEST(ConnectionTable, APlaceLetsGoOfItsAnswerOnceItsConnectionMovesOn) {
  using std::chrono::seconds;
  const struct {
    const char* name;
    void (*next)(ConnectionTable::Place&);
  } cases[] = {{"waiting", [](ConnectionTable::Place& p) { p.Waiting(); }},
               {"receiving", [](ConnectionTable::Place& p) { p.Receiving(); }},
               {"busy", [](ConnectionTable::Place& p) { p.Busy(); }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionTable table(2, 1, 1000);
    auto connection = Enter(table, 0, -1);
    auto answer = Answer(seconds(5), 0, 1 << 20);
    connection.place->Answering(answer);
    EXPECT_EQ(answer.use_count(), 2);
    c.next(*connection.place);
    EXPECT_EQ(answer.use_count(), 1);
  }
}

}  // namespace
}  // namespace halvern::relay::web
