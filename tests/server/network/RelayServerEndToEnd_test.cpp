// The relay server against real test clients on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "halvern/logging/LogPipeline.hpp"
#include "halvern/server/network/PlayerApiBindings.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "relayclient/RelayTestClient.hpp"

namespace halvern::relay::server {
namespace {

using testing::ClientMessage;
using testing::RelayTestClient;
using transport::DisconnectReason;
using namespace std::chrono_literals;

std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

AreaId Area(const char* name) { return AreaId(name, false); }
CellId Cell(const char* name) { return CellId(name, false); }

std::vector<std::uint8_t> Wire(const NetDataWriter& w) { return w.CopyData(); }

// A complete relay with its stores, built in order of dependence: the relay is given the peers,
// tickets and metrics, and the validator is given the relay. The event handlers write to lists
// that are declared after the relay and so are destroyed before it; the destructor therefore stops
// the relay first, while those lists still exist.
struct Server {
  explicit Server(RelayServerOptions options = {}, SelfHostedConnectionValidator::ListingLimits listing = {})
      : tickets(logging::GetLogger("Halvern.Relay.Server.ConnectionTicketStore")),
        peers(logging::GetLogger("Halvern.Relay.Server.PeerManager")),
        metrics(nullptr, nullptr, logging::GetLogger("Halvern.Relay.Server.NetworkMetricsCollector")),
        relay(options, peers, tickets, metrics, logging::GetLogger("Halvern.Relay.Server.RelayServer")),
        validator(
            relay, tickets, peers, listing, [this] { return banned.load(); },
            logging::GetLogger("Halvern.Relay.Server.SelfHostedConnectionValidator")) {
    // The validator and both handlers are attached before the relay starts, so the first
    // connection request already finds them in place.
    validator.Start();
    relay.OnPlayerDisconnected.Add(
        [this](NetworkThreadContext&, PlayerId id, const Guid&, DisconnectReason reason) {
          std::lock_guard lock(mutex);
          disconnects.emplace_back(id, reason);
        });
    relay.OnActiveCellsChanged.Add([this](NetworkThreadContext&, PlayerId id,
                                          std::span<const CellId> previous, std::span<const CellId> now) {
      std::lock_guard lock(mutex);
      // The spans are copied because the tests read the lists after the handler has returned.
      cell_changes.push_back({id, {previous.begin(), previous.end()}, {now.begin(), now.end()}});
    });
    // Throws because gtest's fatal assertions cannot be used in a constructor.
    if (!relay.Start()) throw std::runtime_error("relay did not start");
  }
  ~Server() { relay.Stop(); }

  ConnectionTicket Admit(const Guid& user) {
    ConnectionTicket t;
    if (!tickets.TryAdmit(user, t)) throw std::runtime_error("not admitted");
    return t;
  }
  // A fresh user connected and welcomed.
  std::pair<Guid, testing::WelcomePacket> Join(RelayTestClient& client) {
    // The welcome is awaited before returning, so tests can count on ids following the order of
    // the Join calls: on a new server the first user joined is player 1, the second player 2.
    Guid user = Guid::NewGuid();
    client.Connect(relay.Port(), Admit(user));
    return {user, client.RequireWelcome()};
  }
  // Polls once a millisecond and tries `pred` at least once, even with a zero timeout. `pred` runs
  // with `mutex` held, so it can read the recorded lists directly, but it must not lock `mutex`
  // again or call anything that takes the network-state lock: the event handlers take these two
  // locks in the opposite order, and the threads could then wait for each other for good.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 3s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (pred()) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

  struct CellChange {
    PlayerId player;
    std::vector<CellId> previous, now;
  };

  // Read through the validator's callback at the time it asks, so a test can change the answer
  // between two connection requests; atomic because the asking thread is not the test's.
  std::atomic<bool> banned{false};
  ConnectionTicketStore tickets;
  PeerManager peers;
  NetworkMetricsCollector metrics;
  RelayServer relay;
  SelfHostedConnectionValidator validator;
  std::mutex mutex;
  std::vector<std::pair<PlayerId, DisconnectReason>> disconnects;
  std::vector<CellChange> cell_changes;
};

// Gives the reason byte of a refused connection. A timeout, another kind of disconnect, or data
// that is not exactly one byte long gives nullopt, so comparing the result with an expected byte
// fails in all of these cases.
std::optional<std::uint8_t> RejectByte(RelayTestClient& client) {
  auto d = client.WaitDisconnect();
  if (!d || d->Reason != DisconnectReason::ConnectionRejected || d->Data.size() != 1) return std::nullopt;
  return d->Data[0];
}

TEST(RelayServerEndToEndTest, WelcomeCarriesReconnectTicketIdSequenceAndOthers) {
  Server s;
  RelayTestClient a, b;
  auto [user_a, welcome_a] = s.Join(a);
  EXPECT_EQ(welcome_a.Player, PlayerId(1));
  EXPECT_EQ(welcome_a.NextSequence, 1);
  EXPECT_TRUE(welcome_a.Others.empty());

  // The world saw entities 5 and 9 of the next player (it reconnects after a restart of its client).
  s.relay.RecordEntitySequence({5, PlayerId(2)});
  // The highest number counts, not the latest: 7 arrives after 9 and must not lower it, so the
  // welcome below carries 9 + 1 = 10. All three are recorded before player 2 has connected, so
  // they are kept by player id and not by connection.
  s.relay.RecordEntitySequence({9, PlayerId(2)});
  s.relay.RecordEntitySequence({7, PlayerId(2)});
  auto [user_b, welcome_b] = s.Join(b);
  ASSERT_EQ(welcome_b.Player, PlayerId(2));

  // The layout of a welcome: its code, the ticket's length in two bytes and then its bytes, the
  // receiver's own id, the next entity sequence, and the number of other players followed by their
  // ids, here just player 1.
  NetDataWriter expected;
  expected.Put(std::uint8_t{0});
  expected.Put(std::uint16_t{16});
  expected.Put(std::span<const std::uint8_t>(welcome_b.ReconnectTicket.Bytes));
  expected.Put(std::uint8_t{2});
  expected.Put(std::int32_t{10});
  expected.Put(std::int32_t{1});
  expected.Put(std::uint8_t{1});
  EXPECT_EQ(welcome_b.Bytes, Wire(expected));

  Guid resolved;
  // The welcome's ticket must be known to the store and lead back to the same user, otherwise a
  // later reconnect would be refused or would get another user's id.
  ASSERT_TRUE(s.tickets.TryResolve(welcome_b.ReconnectTicket, resolved));
  EXPECT_EQ(resolved, user_b);
}

TEST(RelayServerEndToEndTest, RefusalsCarryTheirReasonByte) {
  struct Case {
    const char* name;
    // A function and not ready-made bytes, because a ticket has to be admitted by the server,
    // which is created after this table.
    std::function<std::vector<std::uint8_t>(Server&)> payload;
    std::uint8_t expected;
    // Applied just before the request is sent. The last two rows fix the order of the checks: a
    // known ticket on a banned server gets 9, but an unknown one still gets 4, so the ticket is
    // looked at before the ban.
    bool banned = false;
  };
  const Guid taken_user = Guid::NewGuid();
  const Case cases[] = {
      {"unknown ticket", [](Server&) { return RelayTestClient::ConnectPayload(NewConnectionTicket()); }, 4},
      {"ticket length 15",
       [](Server& s) {
         // The length is two bytes, low byte first, and the ticket's 16 bytes are at 2 to 17.
         // Changing the length to 15 and erasing byte 17 keeps the two in agreement, so the
         // refusal is for the length itself and not for a payload that has shifted.
         auto p = RelayTestClient::ConnectPayload(s.Admit(Guid::NewGuid()));
         p[0] = 15;
         p.erase(p.begin() + 17);
         return p;
       },
       3},
      {"ends before the player id",
       [](Server& s) {
         auto p = RelayTestClient::ConnectPayload(s.Admit(Guid::NewGuid()));
         p.pop_back();
         return p;
       },
       3},
      {"player id mode 3",
       [](Server& s) {
         return RelayTestClient::ConnectPayload(s.Admit(Guid::NewGuid()), static_cast<PlayerIdMode>(3));
       },
       3},
      {"exact id of another user",
       [](Server& s) {
         return RelayTestClient::ConnectPayload(s.Admit(Guid::NewGuid()), PlayerIdMode::ExactId, PlayerId(1));
       },
       0},
      {"banned server", [](Server& s) { return RelayTestClient::ConnectPayload(s.Admit(Guid::NewGuid())); },
       9, true},
      {"banned server, unknown ticket",
       [](Server&) { return RelayTestClient::ConnectPayload(NewConnectionTicket()); }, 4, true},
  };
  Server s;
  RelayTestClient first;
  s.Join(first);  // holds player id 1
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.banned = c.banned;
    RelayTestClient client;
    client.ConnectRaw(s.relay.Port(), c.payload(s));
    EXPECT_EQ(RejectByte(client), c.expected);
  }
  (void)taken_user;
}

TEST(RelayServerEndToEndTest, AlreadyConnectedAndSimultaneousRequestsOfOneUser) {
  // Declared before the server, so it is in place for the server's first line and outlives its
  // last.
  logging::ScopedLogCapture capture;
  Server s;
  Guid user = Guid::NewGuid();
  auto ticket = s.Admit(user);
  RelayTestClient a, b;
  a.Connect(s.relay.Port(), ticket);
  b.Connect(s.relay.Port(), ticket);
  auto wa = a.WaitWelcome(2s);
  auto wb = b.WaitWelcome(2s);
  // Either request may arrive first, so the test does not say which one wins; the loser is picked
  // out afterwards from the missing welcome.
  EXPECT_NE(wa.has_value(), wb.has_value()) << "exactly one of the two requests gets in";
  RelayTestClient& refused = wa ? b : a;
  EXPECT_EQ(RejectByte(refused), 5);

  RelayTestClient c;
  // This request comes when the user is fully connected, whereas the refused one above raced with
  // the connection being set up; both must end in the same reason.
  c.Connect(s.relay.Port(), ticket);
  EXPECT_EQ(RejectByte(c), 5);

  // Tickets are secrets: no line carries one, in any text form.
  auto reconnect = (wa ? wa : wb)->ReconnectTicket;
  int refusals = 0;
  for (const auto& r : capture.Records()) {
    // Looks for both the admission ticket and the one issued in the welcome, each in its own text
    // form and with the same bytes written as a Guid.
    for (const auto& t : {ticket, reconnect}) {
      EXPECT_EQ(r.message.find(t.ToString()), std::string::npos) << r.message;
      EXPECT_EQ(r.message.find(Guid(t.Bytes).ToString('D')), std::string::npos) << r.message;
    }
    if (r.message.find("rejected: already connected (user [" + user.ToString() + "])") != std::string::npos)
      ++refusals;
  }
  // Both refusals come from one host: the second, inside the same second, is
  // left out by the input log limiter (it counts on that host's next line).
  EXPECT_GE(refusals, 1);
  EXPECT_LE(refusals, 2);
}

TEST(RelayServerEndToEndTest, NoDisconnectAdmitsTheSameUserAgainWithItsId) {
  RelayServerOptions options;
  options.NoDisconnect = true;
  Server s(options);
  RelayTestClient a, b;
  auto [user, welcome] = s.Join(a);
  // The first client is still connected. Without the option this request would be refused with 5,
  // as in the test before; here the second connection is welcomed under the same player id.
  b.Connect(s.relay.Port(), welcome.ReconnectTicket);
  auto again = b.WaitWelcome();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Player, welcome.Player);
}

TEST(RelayServerEndToEndTest, FullServerOnlyWhileListed) {
  {
    // The limit of 2 applies while the listing flag is true: the third user is refused with 6. The
    // second block repeats this with the flag false, and there the third user is let in as player
    // 3.
    Server s({}, {true, 2});
    RelayTestClient a, b, c;
    s.Join(a);
    s.Join(b);
    c.Connect(s.relay.Port(), s.Admit(Guid::NewGuid()));
    EXPECT_EQ(RejectByte(c), 6);
  }
  {
    Server s({}, {false, 2});
    RelayTestClient a, b, c;
    s.Join(a);
    s.Join(b);
    s.Join(c);
    EXPECT_EQ(c.Player(), PlayerId(3));
  }
}

TEST(RelayServerEndToEndTest, ConnectAndDisconnectAnnouncements) {
  Server s;
  RelayTestClient a, b;
  s.Join(a);
  auto [user_b, wb] = s.Join(b);
  auto joined = a.WaitMessage(RelayMessageCode::OtherPlayerConnectionEvent);
  ASSERT_TRUE(joined);
  // The message code, the id of the player concerned, and 1 for connected; the announcement of the
  // departure below has 0 in the last place.
  EXPECT_EQ(joined->Bytes, Bytes({3, 2, 1}));

  b.Close();
  auto left = a.WaitMessage(RelayMessageCode::OtherPlayerConnectionEvent);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Bytes, Bytes({3, 2, 0}));
  // The entry is added on the relay's side in its own time, so it is awaited and not expected as
  // soon as the other client has its announcement.
  ASSERT_TRUE(s.WaitFor([&] { return !s.disconnects.empty(); }));
  EXPECT_EQ(s.disconnects[0], std::make_pair(PlayerId(2), DisconnectReason::RemoteConnectionClose));
  // The game closed the connection itself: the slot is released at once.
  ConnectionTicket t;
  EXPECT_TRUE(s.tickets.TryAdmit(user_b, t));
}

TEST(RelayServerEndToEndTest, AreaJoinLeaveAndSecondArea) {
  Server s;
  RelayTestClient a, b;
  s.Join(a);
  s.Join(b);
  const AreaId x = Area("Estmark"), y = Area("Vvardenfell");
  NetDataWriter area_x;
  x.Serialize(area_x);
  auto area_bytes = Wire(area_x);

  a.JoinArea(x);
  auto ja = a.WaitMessage(RelayMessageCode::AreaEvent);
  ASSERT_TRUE(ja);
  // An area answer holds the code, the player's id and 1 for joined, then the serialized area,
  // then the players already there: a two-byte count, low byte first, and their ids. It ends in
  // {0, 0} for the first player to join, and in {1, 0, 1} for the second, who finds player 1.
  auto expect_a = Bytes({2, 1, 1});
  expect_a.insert(expect_a.end(), area_bytes.begin(), area_bytes.end());
  expect_a.insert(expect_a.end(), {0, 0});
  EXPECT_EQ(ja->Bytes, expect_a);

  b.JoinArea(x);
  auto jb = b.WaitMessage(RelayMessageCode::AreaEvent);
  ASSERT_TRUE(jb);
  auto expect_b = Bytes({2, 2, 1});
  expect_b.insert(expect_b.end(), area_bytes.begin(), area_bytes.end());
  expect_b.insert(expect_b.end(), {1, 0, 1});
  EXPECT_EQ(jb->Bytes, expect_b);
  auto other = a.WaitMessage(RelayMessageCode::OtherPlayerAreaEvent);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Bytes, Bytes({4, 2, 1}));

  // Joining the same area again changes nothing.
  b.JoinArea(x);
  EXPECT_TRUE(b.NoMessage(2));

  // Joining a second area leaves the first properly.
  b.JoinArea(y);
  auto leave = b.WaitMessage(RelayMessageCode::AreaEvent);
  ASSERT_TRUE(leave);
  // A leave ends after the flag and names no area. It has to arrive before the join of the second
  // area, so that the client is not told of being in two areas at once.
  EXPECT_EQ(leave->Bytes, Bytes({2, 2, 0}));
  auto join_y = b.WaitMessage(RelayMessageCode::AreaEvent);
  ASSERT_TRUE(join_y);
  // The flag is enough here: join and leave share a code, and this byte tells them apart.
  EXPECT_EQ(join_y->Bytes[2], 1);
  auto other_left = a.WaitMessage(RelayMessageCode::OtherPlayerAreaEvent);
  ASSERT_TRUE(other_left);
  EXPECT_EQ(other_left->Bytes, Bytes({4, 2, 0}));
  {
    // The context may be read only under the state lock. The block lets go of it before the next
    // request, whose handling needs the same lock.
    auto lock = s.relay.LockState();
    auto& ctx = s.relay.Context();
    EXPECT_EQ(ctx.PlayersInArea.at(x), std::vector<PlayerId>{PlayerId(1)});
    EXPECT_EQ(ctx.PlayersInArea.at(y), std::vector<PlayerId>{PlayerId(2)});
  }

  // The last player leaving an area removes it.
  a.LeaveArea();
  auto a_left = a.WaitMessage(RelayMessageCode::AreaEvent);
  ASSERT_TRUE(a_left);
  EXPECT_EQ(a_left->Bytes, Bytes({2, 1, 0}));
  {
    auto lock = s.relay.LockState();
    // An area without players must be gone from the map as well as from the list; an empty player
    // list left behind in the map would fail here.
    EXPECT_FALSE(s.relay.Context().PlayersInArea.contains(x));
    EXPECT_EQ(s.relay.Context().Areas, std::vector<AreaId>{y});
  }
  // A leave from a player in no area sends nothing.
  a.LeaveArea();
  EXPECT_TRUE(a.NoMessage(2));
}

TEST(RelayServerEndToEndTest, ActiveCellsAreConfirmedAndReported) {
  Server s;
  RelayTestClient a;
  s.Join(a);
  a.JoinArea(Area("Estmark"));
  ASSERT_TRUE(a.WaitMessage(RelayMessageCode::AreaEvent));
  std::vector<CellId> cells{Cell("0,0"), Cell("0,1")};
  a.SetActiveCells(cells);
  auto confirm = a.WaitMessage(RelayMessageCode::RequestSetActiveCellsEvent);
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->Bytes, Wire(RelayServer::CreateSetActiveCellsPacket(PlayerId(1), cells)));
  // One byte each for the code and the player's id, two for the number of cells, and per cell a
  // two-byte length and three characters: 4 + 2 * 5 = 14 bytes.
  EXPECT_EQ(confirm->Bytes.size(), 1u + 1 + 2 + 2 * (2 + 3));

  // Leaving the area clears them with an event.
  a.LeaveArea();
  // Two changes are expected, one from the request and one from leaving the area. They mirror each
  // other: the cells are `now` in the first and `previous` in the second, so a listener can undo
  // exactly what it did for them.
  ASSERT_TRUE(s.WaitFor([&] { return s.cell_changes.size() == 2; }));
  EXPECT_TRUE(s.cell_changes[0].previous.empty());
  EXPECT_EQ(s.cell_changes[0].now, cells);
  EXPECT_EQ(s.cell_changes[1].previous, cells);
  EXPECT_TRUE(s.cell_changes[1].now.empty());
}

TEST(RelayServerEndToEndTest, WrongPlayerIdInAreaRequestDisconnects) {
  Server s;
  RelayTestClient a;
  s.Join(a);
  // The sender is player 1 but the request names player 9. The relay does not just ignore it: it
  // closes the connection itself, which is why the recorded reason is DisconnectPeerCalled.
  a.JoinArea(Area("Estmark"), PlayerId(9));
  auto d = a.WaitDisconnect();
  ASSERT_TRUE(d);
  ASSERT_TRUE(s.WaitFor([&] { return !s.disconnects.empty(); }));
  EXPECT_EQ(s.disconnects[0].second, DisconnectReason::DisconnectPeerCalled);
}

TEST(RelayServerEndToEndTest, CustomEventsReachTheirTargets) {
  Server s;
  RelayTestClient a, b, c;
  s.Join(a);
  s.Join(b);
  s.Join(c);
  a.JoinArea(Area("Estmark"));
  // Client c stays out of the area, and that is what makes the area targets differ from the ones
  // that reach everybody.
  b.JoinArea(Area("Estmark"));
  ASSERT_TRUE(a.WaitMessage(RelayMessageCode::AreaEvent));
  ASSERT_TRUE(b.WaitMessage(RelayMessageCode::AreaEvent));
  for (auto* client : {&a, &b, &c}) client->TakeMessages();

  struct Case {
    RelayEventTarget target;
    bool a, b, c;
  };
  // The sender gets its own event back from the two targets ending in All and not from those
  // ending in Others. The value 4 is no defined target, and its event must reach nobody.
  const Case cases[] = {
      {RelayEventTarget::AreaOfInterestOthers, false, true, false},
      {RelayEventTarget::AreaOfInterestAll, true, true, false},
      {RelayEventTarget::AllOthers, false, true, true},
      {RelayEventTarget::All, true, true, true},
      {static_cast<RelayEventTarget>(4), false, false, false},
  };
  // Each case has a code of its own, so an event arriving late cannot be taken for that of the
  // next case. The codes 40 to 44 are below 128 and therefore fill one byte, as the expected bytes
  // assume.
  std::uint16_t code = 40;
  for (const auto& cs : cases) {
    SCOPED_TRACE(static_cast<int>(cs.target));
    const auto payload = Bytes({9, 8, 7});
    a.SendCustomEvent(code, cs.target, payload);
    auto expected = Bytes({code, 1, static_cast<int>(cs.target), 9, 8, 7});
    for (auto [client, wanted] : {std::pair{&a, cs.a}, {&b, cs.b}, {&c, cs.c}}) {
      // The long wait costs time only when a wanted event is missing; where none is wanted the
      // full 100 ms always passes.
      auto got = client->WaitMessage(code, wanted ? 3000ms : 100ms);
      EXPECT_EQ(got.has_value(), wanted);
      if (got) {
        EXPECT_EQ(got->Bytes, expected);
      }
    }
    ++code;
  }
  // A claimed sender that is not the real one is dropped.
  a.SendCustomEvent(60, RelayEventTarget::All, Bytes({1}), DeliveryMethod::ReliableOrdered, PlayerId(2));
  EXPECT_TRUE(b.NoMessage(60));
  // The delivery method is kept.
  a.SendCustomEvent(61, RelayEventTarget::AllOthers, Bytes({1}), DeliveryMethod::Unreliable);
  auto unreliable = b.WaitMessage(61);
  ASSERT_TRUE(unreliable);
  EXPECT_EQ(unreliable->Method, DeliveryMethod::Unreliable);
}

// Relayed events are queued to their receivers off the receive thread, by
// workers that share the receivers out: every receiver, whichever worker has
// it, still gets all of each sender's ordered events, in the order sent.
TEST(RelayServerEndToEndTest, RelayedEventsKeepEachSendersOrderAtEveryReceiver) {
  Server s;
  constexpr int kClients = 7;
  constexpr int kSenders = 2;
  // It must not exceed 256 either, because the event's index travels in a single payload byte and
  // is compared as such.
  constexpr int kEvents = 150;  // within the relay limit's one-second burst
  constexpr std::uint16_t kCode = 70;
  std::vector<std::unique_ptr<RelayTestClient>> clients;
  // Joining one after another gives client i the player id i + 1. The payload carries the client's
  // index and not that id, so it can be compared directly with the loop variables below.
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RelayTestClient>());
    s.Join(*clients.back());
    clients.back()->JoinArea(Area("Estmark"));
    ASSERT_TRUE(clients.back()->WaitMessage(RelayMessageCode::AreaEvent));
  }
  // The two senders take turns, so that their events are in flight together and the relay has to
  // keep two orders apart.
  for (int i = 0; i < kEvents; ++i) {
    for (int sender = 0; sender < kSenders; ++sender) {
      clients[static_cast<std::size_t>(sender)]->SendCustomEvent(
          kCode, RelayEventTarget::AreaOfInterestOthers, Bytes({sender, i}));
    }
  }
  for (int r = 0; r < kClients; ++r) {
    SCOPED_TRACE(r);
    // A sender does not get its own events back: clients 0 and 1 expect 150 events from the other
    // sender, and the remaining five expect 2 * 150 = 300.
    const int expected_senders = r < kSenders ? kSenders - 1 : kSenders;
    // The index expected next from each sender. The events of different senders may mix freely,
    // but one that is lost, doubled or overtaken within a sender's own sequence shows as a
    // mismatch.
    std::array<int, kSenders> next{};
    for (int n = 0; n < expected_senders * kEvents; ++n) {
      auto got = clients[static_cast<std::size_t>(r)]->WaitMessage(kCode, 5000ms);
      ASSERT_TRUE(got) << "after " << n << " events";
      // Code, the sender's id and the target, then the payload.
      const int sender = got->Bytes[got->Bytes.size() - 2];
      ASSERT_LT(sender, kSenders);
      ASSERT_NE(sender, r);
      EXPECT_EQ(got->Bytes.back(), next[static_cast<std::size_t>(sender)]++);
    }
  }
}

// The relay keeps each area's receivers between events; every join, leave
// and disconnect must show in the next event's receivers.
TEST(RelayServerEndToEndTest, RelayedEventsFollowAreaMembership) {
  Server s;
  RelayTestClient a, b, c;
  s.Join(a);
  s.Join(b);
  s.Join(c);
  auto join = [](RelayTestClient& client) {
    client.JoinArea(Area("Estmark"));
    // Waiting for the answer makes sure the relay has handled the join before the sender's next
    // event goes out; otherwise the event could be handled with the old membership.
    ASSERT_TRUE(client.WaitMessage(RelayMessageCode::AreaEvent));
  };
  join(a);
  join(b);
  struct Step {
    const char* change;
    std::function<void()> apply;
    bool b, c;  // who gets a's next event
  };
  // The steps build on one another: each starts with the membership the previous one left, so they
  // cannot be reordered or taken out singly.
  const Step steps[] = {
      {"a and b in the area", [] {}, true, false},
      {"c joins", [&] { join(c); }, true, true},
      {"b leaves",
       [&] {
         b.LeaveArea();
         ASSERT_TRUE(b.WaitMessage(RelayMessageCode::AreaEvent));
       },
       false, true},
      {"b comes back", [&] { join(b); }, true, true},
      {"c disconnects",
       [&] {
         c.Close();
         // A closed client gets no answer to wait for, so the relay's own disconnect event shows
         // that c has been removed.
         ASSERT_TRUE(s.WaitFor([&] { return !s.disconnects.empty(); }));
       },
       true, false},
  };
  std::uint16_t code = 90;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    step.apply();
    a.SendCustomEvent(code, RelayEventTarget::AreaOfInterestOthers, Bytes({1}));
    EXPECT_EQ(b.WaitMessage(code, step.b ? 3000ms : 150ms).has_value(), step.b);
    EXPECT_EQ(c.WaitMessage(code, step.c ? 3000ms : 150ms).has_value(), step.c);
    ++code;
  }
}

// The limit's clock is the test's: the bucket refills only when it moves, so
// the counts are exact however slowly the events are handled.
TEST(RelayServerEndToEndTest, RelayLimitBitesPerPeer) {
  const auto start = std::chrono::steady_clock::now();
  // Atomic because the relay reads the clock while handling events on its own threads, as the test
  // moves it.
  std::atomic<std::int64_t> elapsed_ms{0};
  RelayServerOptions options;
  options.CustomEventsPerSecond = 5;
  options.MaxCustomEventBytes = 64;
  options.RelayLimitClock = [&] { return start + std::chrono::milliseconds(elapsed_ms.load()); };
  logging::ScopedLogCapture capture;
  Server s(options);
  RelayTestClient a, b;
  s.Join(a);
  s.Join(b);
  // A's join request after its events: its answer tells they were all handled.
  auto handled = [&] {
    a.JoinArea(Area("Estmark"));
    ASSERT_TRUE(a.WaitMessage(RelayMessageCode::AreaEvent));
    // Leaves again so that the next call works too: a join of the area the player is already in
    // gets no answer, and the wait for it would fail.
    a.LeaveArea();
    ASSERT_TRUE(a.WaitMessage(RelayMessageCode::AreaEvent));
  };
  // Counts what b receives under one code. Up to the fifth event it waits patiently; after that,
  // 100 ms are enough to notice one too many.
  auto relayed = [&](std::uint16_t code) {
    int got = 0;
    while (b.WaitMessage(code, got < 5 ? 3000ms : 100ms)) ++got;
    return got;
  };
  auto bites = [&] {
    std::vector<std::string> lines;
    for (const auto& r : capture.Records())
      if (r.level == logging::LogLevel::Warning &&
          r.message.find("dropped by the relay limit") != std::string::npos)
        lines.push_back(r.message);
    return lines;
  };
  a.SendCustomEvent(30, RelayEventTarget::AllOthers, std::vector<std::uint8_t>(100, 1));  // too big
  // The budget is 5 a second and the clock stands still, so 5 of these 20 pass and 15 are dropped.
  // The oversized event before them was dropped as well, without using any of the budget.
  for (int i = 0; i < 20; ++i) a.SendCustomEvent(31, RelayEventTarget::AllOthers, Bytes({i}));
  handled();
  EXPECT_EQ(relayed(31), 5);  // a second's worth
  EXPECT_TRUE(b.NoMessage(30, 10ms));
  ASSERT_EQ(bites().size(), 1u) << "one line per second per peer";

  // A second later: another second's worth, and the next line counts every
  // event dropped since the first.
  elapsed_ms = 1000;
  for (int i = 0; i < 6; ++i) a.SendCustomEvent(32, RelayEventTarget::AllOthers, Bytes({i}));
  handled();
  EXPECT_EQ(relayed(32), 5);
  const std::vector<std::string> lines = bites();
  ASSERT_EQ(lines.size(), 2u);
  // The first line was written for the oversized event. Dropped since then are the 15 events of
  // the first burst and 1 of the second, which makes 16.
  EXPECT_NE(lines[1].find("(16 since the last report"), std::string::npos) << lines[1];
}

TEST(RelayServerEndToEndTest, KickCarriesReasonAndRevokesTickets) {
  Server s;
  RelayTestClient a;
  auto [user, welcome] = s.Join(a);
  s.relay.KickPlayer(user, DisconnectedReason::Kicked);
  // The disconnect handling has run when the kick returns.
  EXPECT_FALSE(s.peers.IsConnected(user));
  // The client sees the close as coming from the other side, with the kick's reason as the single
  // data byte: 7 for Kicked.
  auto d = a.WaitDisconnect();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Reason, DisconnectReason::RemoteConnectionClose);
  EXPECT_EQ(d->Data, Bytes({7}));

  RelayTestClient again;
  again.Connect(s.relay.Port(), welcome.ReconnectTicket);
  // Refused as an unknown ticket (4) and not as already connected (5): the kick took away the
  // ticket issued in the welcome, so a kicked user cannot come back with it.
  EXPECT_EQ(RejectByte(again), 4);
}

TEST(RelayServerEndToEndTest, KickFromInsideAPlayerEventIsDeferred) {
  Server s;
  Guid kicked_user;
  s.relay.OnPlayerJoinedArea.Add([&](NetworkThreadContext& ctx, PlayerId player, const AreaId&) {
    // The handler asks for the kick while the relay is still in the middle of this player's join
    // and holds the network-state lock. Handling the disconnect right there would change the
    // context under the code that raised the event; the client must still receive the proper
    // reason, 8 for Banned.
    s.relay.KickPlayer(ctx.UserByPlayer.at(player), DisconnectedReason::Banned);
  });
  RelayTestClient a;
  s.Join(a);
  a.JoinArea(Area("Estmark"));
  auto d = a.WaitDisconnect();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Data, Bytes({8}));
}

TEST(RelayServerEndToEndTest, KickFromTheConnectedEventRunsAfterTheWelcome) {
  Server s;
  s.relay.OnPlayerConnected.Add([&](NetworkThreadContext&, PlayerId, const Guid& user) {
    // The kick is asked for before the new player's welcome has been sent, and the connection must
    // nevertheless end with the reason given here, byte 7.
    s.relay.KickPlayer(user, DisconnectedReason::Kicked);
  });
  RelayTestClient a;
  a.Connect(s.relay.Port(), s.Admit(Guid::NewGuid()));
  auto d = a.WaitDisconnect();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Data, Bytes({7}));
}

TEST(RelayServerEndToEndTest, DropThenReconnectKeepsThePlayerId) {
  Server s;
  RelayTestClient a;
  auto [user, welcome] = s.Join(a);
  // Unlike a kick, this ends the connection without taking away the user's ticket, so the
  // reconnect below is welcomed.
  s.relay.DropConnection(user);
  EXPECT_FALSE(s.peers.IsConnected(user));

  RelayTestClient again;
  again.Connect(s.relay.Port(), welcome.ReconnectTicket);
  auto second = again.WaitWelcome();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Player, welcome.Player);
  // Every one of these two welcomes issues a ticket of its own; the client has to keep the newer
  // one.
  EXPECT_FALSE(second->ReconnectTicket == welcome.ReconnectTicket);
}

TEST(RelayServerEndToEndTest, KickAllPlayersSendsServerBanned) {
  Server s;
  RelayTestClient a, b;
  s.Join(a);
  s.Join(b);
  s.relay.KickAllPlayers(DisconnectedReason::ServerBanned);
  for (auto* c : {&a, &b}) {
    auto d = c->WaitDisconnect();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Data, Bytes({9}));
  }
  // Besides closing the connections, the kick must clear the admissions, otherwise the users would
  // still count as active.
  EXPECT_TRUE(s.tickets.GetActiveUsers().empty());
}

TEST(RelayServerEndToEndTest, MetricsCountAKnownExchange) {
  Server s;
  RelayTestClient a, b, c;
  s.Join(a);
  s.Join(b);
  s.Join(c);
  ASSERT_TRUE(a.WaitMessage(3));
  const WireCounters before = s.relay.ReadWireCounters();
  s.metrics.Sample(before);  // start a clean window

  a.SendCustomEvent(300, RelayEventTarget::AllOthers,
                    std::vector<std::uint8_t>(37, 5));  // 2 + 1 + 1 + 37 bytes
  ASSERT_TRUE(b.WaitMessage(300));
  ASSERT_TRUE(c.WaitMessage(300));
  // The sending thread counts a datagram once its send call returns, which
  // may be after the client has it.
  WireCounters wire = s.relay.ReadWireCounters();
  for (auto end = std::chrono::steady_clock::now() + 5s;
       wire.PacketsOut == before.PacketsOut && std::chrono::steady_clock::now() < end;
       wire = s.relay.ReadWireCounters())
    std::this_thread::sleep_for(1ms);
  auto sample = s.metrics.Sample(wire);
  auto it = std::find_if(sample.ByCode.begin(), sample.ByCode.end(),
                         [](const NetworkMetricsCodeEntry& e) { return e.Code == "Custom(300)"; });
  ASSERT_NE(it, sample.ByCode.end());
  // One message of 41 bytes came in and was sent on to two receivers: 2 * 41 = 82 bytes in 2
  // messages.
  EXPECT_EQ(*it, (NetworkMetricsCodeEntry{"Custom(300)", 41, 1, 82, 2}));
  EXPECT_EQ(sample.Wire.PeerCount, 3);
  EXPECT_GT(sample.Wire.InBytes, 0);
  EXPECT_GT(sample.Wire.OutPackets, 0);
}

TEST(RelayServerEndToEndTest, SendsAndPacketSizes) {
  Server s;
  // Empty here because nobody is connected. With two clients connected, the first two methods
  // below have a size, while ReliableOrdered still has none.
  EXPECT_FALSE(s.relay.GetMaxPacketSize(DeliveryMethod::Unreliable).has_value());
  RelayTestClient a, b;
  s.Join(a);
  s.Join(b);
  EXPECT_EQ(s.relay.GetMaxPacketSize(DeliveryMethod::Unreliable), 1023);
  EXPECT_EQ(s.relay.GetMaxPacketSize(DeliveryMethod::ReliableUnordered), 1020);
  EXPECT_FALSE(s.relay.GetMaxPacketSize(DeliveryMethod::ReliableOrdered).has_value());

  // Sampling sets the counters back, so the messages of the two joins do not appear in the figures
  // checked at the end.
  s.metrics.Sample({});
  NetDataWriter w;
  w.Put(std::uint8_t{20});
  w.Put(std::uint8_t{42});
  // Of these three ids only 2 has a connection: 0 is the server and 6 is nobody. The next call
  // leaves out player 2 and so reaches player 1, and the one after it, addressed to the server,
  // sends nothing. In total two receivers get 2 bytes each, which the sample shows as 4 bytes in 2
  // messages.
  s.relay.SendToAll({PlayerId(0), PlayerId(2), PlayerId(6)}, w, DeliveryMethod::ReliableOrdered);
  s.relay.SendToAllExcept({PlayerId(1), PlayerId(2)}, PlayerId(2), w, DeliveryMethod::ReliableOrdered);
  s.relay.SendToOne(PlayerId(0), w, DeliveryMethod::ReliableOrdered);
  ASSERT_TRUE(b.WaitMessage(20));
  ASSERT_TRUE(a.WaitMessage(20));
  EXPECT_TRUE(b.NoMessage(20, 50ms));
  auto sample = s.metrics.Sample({});
  ASSERT_EQ(sample.ByCode.size(), 1u);
  EXPECT_EQ(sample.ByCode[0], (NetworkMetricsCodeEntry{"Custom(20)", 0, 0, 4, 2}));
}

TEST(RelayServerEndToEndTest, HandlerTableAndServerRpc) {
  Server s;
  // The border between built-in and custom codes lies between 12 and 13, so each check is tried
  // with the nearest code on its wrong side.
  EXPECT_THROW(RelayServer::RequireCustom(12), ArgumentOutOfRangeException);
  EXPECT_THROW(RelayServer::RequireBuiltIn(13), ArgumentOutOfRangeException);

  std::mutex m;
  std::vector<std::pair<std::uint16_t, PlayerId>> calls;
  // The handler's reader stands just after the code, so its first byte is the payload's 77. The
  // message does not contain a sender; the id in the header comes from the connection.
  auto handler = std::make_shared<const ServerRpcHandler>([&](const ServerEventHeader& h, NetDataReader& r) {
    std::lock_guard lock(m);
    calls.emplace_back(h.EventCode, h.Sender);
    EXPECT_EQ(r.GetByte(), 77);
  });
  s.relay.AddServerRpcMessageHandler(20, handler);
  s.relay.AddServerRpcMessageHandler(21, handler);
  // One handler registered under two codes has two wrappers. Removing it takes away the one for
  // the given code, and a second removal under that code must leave the wrapper for 21 alone.
  EXPECT_EQ(s.relay.RpcWrapperCount(handler), 2);
  s.relay.RemoveServerRpcMessageHandler(20, handler);
  EXPECT_EQ(s.relay.RpcWrapperCount(handler), 1);
  s.relay.RemoveServerRpcMessageHandler(20, handler);
  EXPECT_EQ(s.relay.RpcWrapperCount(handler), 1);

  RelayTestClient a, b;
  s.Join(a);
  s.Join(b);
  NetDataWriter w;
  w.Put(std::uint8_t{21});
  w.Put(std::uint8_t{77});
  a.Send(w);
  NetDataWriter removed;
  removed.Put(std::uint8_t{20});
  removed.Put(std::uint8_t{1});
  removed.Put(std::uint8_t{3});
  // These bytes also have the form of a custom event, with a code, player 1 as sender and a
  // target, so it is the earlier registration of code 20 that keeps it from being passed on.
  a.Send(removed);  // an RPC code without handlers is not relayed
  EXPECT_TRUE(b.NoMessage(20, 200ms));
  std::lock_guard lock(m);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(std::uint16_t{21}, PlayerId(1)));
}

// Transport threads, a "web" thread kicking and reading, and a "loop" thread
// sending, all at once: nothing deadlocks and the state ends consistent.
TEST(RelayServerEndToEndTest, ConcurrentAdmissionKicksAndSends) {
  Server s;
  std::atomic<bool> stop{false};
  std::mutex users_mutex;
  std::vector<Guid> users;
  std::thread web([&] {
    while (!stop) {
      std::optional<Guid> victim;
      {
        std::lock_guard lock(users_mutex);
        // The victim is copied under the lock and kicked after its release, so a slow kick does
        // not hold up the player threads. It may be connecting, connected or long gone, and the
        // kick has to cope with each of these.
        if (!users.empty()) victim = users[users.size() / 2];
      }
      (void)s.tickets.GetActiveUsers();
      (void)s.peers.ConnectedUserGuids();
      if (victim) s.relay.KickPlayer(*victim, DisconnectedReason::Kicked);
      std::this_thread::sleep_for(3ms);
    }
  });
  std::thread loop([&] {
    s.relay.GetScheduler().BindToCurrentThread();  // this thread plays the loop
    NetDataWriter w;
    w.Put(std::uint8_t{25});
    while (!stop) {
      std::vector<PlayerId> players;
      {
        auto lock = s.relay.LockState();
        // Copied so that the sending happens without the state lock. Players may leave in between,
        // which means SendToAll must put up with ids that are no longer connected.
        players = s.relay.Context().ConnectedPlayers;
      }
      s.relay.SendToAll(players, w, DeliveryMethod::ReliableOrdered);
      s.relay.RunQueuedActions();
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> players;
  for (int t = 0; t < 4; ++t) {
    players.emplace_back([&] {
      for (int round = 0; round < 4; ++round) {
        RelayTestClient c;
        Guid user = Guid::NewGuid();
        {
          std::lock_guard lock(users_mutex);
          // Listed before it is admitted, so that a kick can hit the user at any stage, even
          // before its ticket exists.
          users.push_back(user);
        }
        c.Connect(s.relay.Port(), s.Admit(user));
        // A kick may come before the welcome. Its absence is therefore no failure; the round just
        // goes on to the next user.
        if (c.WaitWelcome(2s)) {
          c.JoinArea(Area("Estmark"));
          c.SendCustomEvent(50, RelayEventTarget::AreaOfInterestOthers, Bytes({1, 2}));
          std::this_thread::sleep_for(20ms);
          c.Close();
        }
        c.WaitDisconnect(1s);
      }
    });
  }
  // The player threads end first and `stop` is set afterwards, so the kicks and sends go on for as
  // long as anyone is connecting.
  for (auto& t : players) t.join();
  stop = true;
  web.join();
  loop.join();
  // Not through Server::WaitFor: its mutex is taken inside player events, which
  // run under the network-state lock that ConnectedCount takes.
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (s.peers.ConnectedCount() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  // Checked before LockState below, because ConnectedCount takes the same lock.
  ASSERT_EQ(s.peers.ConnectedCount(), 0);
  auto lock = s.relay.LockState();
  EXPECT_TRUE(s.relay.Context().ConnectedPlayers.empty());
  EXPECT_TRUE(s.relay.Context().PeersByPlayer.empty());
  EXPECT_TRUE(s.relay.Context().Areas.empty());
}

// Stands in for the world's player lists and master state with one area and one cell that share a
// player list. The ids 4, 2, 9 are deliberately unsorted, so a result that had been put in order
// would be noticed.
class Lists final : public IScopePlayerLists, public IScopeMasterState {
 public:
  const std::vector<PlayerId>* AreaPlayers(const AreaId& area) override {
    return area == Area("Estmark") ? &area_ : nullptr;
  }
  const std::vector<PlayerId>* CellPlayers(const FullCellId&) override { return nullptr; }
  std::optional<AreaEntry> FindArea(const AreaId&) override { return std::nullopt; }
  std::optional<CellEntry> FindCell(const FullCellId&) override { return std::nullopt; }
  void ForEachCellOf(PlayerId p,
                     const std::function<void(const FullCellId&, const CellEntry&)>& visit) override {
    // Hands out a pointer to the cell's own component, so a change of master made by the visitor
    // can be read from `cell` afterwards.
    if (std::find(area_.begin(), area_.end(), p) != area_.end()) visit(cell_id, CellEntry{&area_, &cell});
  }
  void RaiseCellMasterChanged(const FullCellId&, PlayerId) override {}

  std::vector<PlayerId> area_{PlayerId(4), PlayerId(2), PlayerId(9)};
  FullCellId cell_id{Area("Estmark"), Cell("0,0")};
  api::multiplayer::CellScopeComponent cell{};
};

TEST(PlayerApiBindingsTest, ListsKicksAndRotation) {
  Server s;
  Lists lists;
  ServerMasterClientManager masters(lists, logging::Logger());
  PlayerApiBindings bindings(s.peers, s.relay, masters, lists);

  std::uint16_t buffer[3] = {0, 0, 0};
  // With too little room, nothing is written and the full count is returned, so a caller can tell
  // that it needs a buffer of 3 and ask again.
  EXPECT_EQ(bindings.GetAreaPlayers(buffer, 2, Area("Estmark")), 3);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(bindings.GetAreaPlayers(buffer, 3, Area("Estmark")), 3);
  EXPECT_EQ(std::vector<std::uint16_t>(buffer, buffer + 3), (std::vector<std::uint16_t>{4, 2, 9}));
  // An area without a player list gives 0, just as the cell below does.
  EXPECT_EQ(bindings.GetAreaPlayers(buffer, 3, Area("Nowhere")), 0);
  EXPECT_EQ(bindings.GetCellPlayers(buffer, 3, lists.cell_id), 0);

  // The loop thread is this one (the server was started here): the rotation runs at once.
  bindings.RotateCellMasters(PlayerId(2));
  // The cell was visited because player 2 is in its list, and its master was changed in place.
  EXPECT_EQ(lists.cell.Master(), PlayerId(4));

  RelayTestClient a;
  s.Join(a);
  bindings.Kick(PlayerId(77));  // unknown player: nothing
  bindings.Kick(PlayerId(1));
  auto d = a.WaitDisconnect();
  ASSERT_TRUE(d);
  // The binding takes no reason, and the client is told 7, the byte for Kicked.
  EXPECT_EQ(d->Data, Bytes({7}));
}

TEST(PlayerApiBindingsTest, RpcRegistrationsRegisterInOrderAndReleaseInReverse) {
  struct Registration final : IServerRpcRegistration {
    Registration(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
    void Register(RpcRelayServer&) override { log.push_back("+" + name); }
    void Release(RpcRelayServer&) override { log.push_back("-" + name); }
    std::vector<std::string>& log;
    std::string name;
  };
  Server s;
  std::vector<std::string> log;
  {
    // Building the object registers both entries in the order given; leaving the block destroys
    // it, which releases them last first.
    RpcRelayServer rpc(s.relay,
                       {std::make_shared<Registration>(log, "a"), std::make_shared<Registration>(log, "b")});
  }
  EXPECT_EQ(log, (std::vector<std::string>{"+a", "+b", "-b", "-a"}));
}

}  // namespace
}  // namespace halvern::relay::server

namespace halvern::relay::server {
namespace {

// The welcome used to read one pending player and ticket set just before
// Accept: right only while Accept raised the connect event inline. With the
// transport's events queued (another order) each peer still gets its own.
TEST(RelayServerEndToEndTest, EachWelcomeIsItsOwnPeersWhateverTheEventOrder) {
  RelayServerOptions options;
  options.QueueTransportEvents = true;
  Server s(options);
  constexpr int kClients = 3;
  RelayTestClient clients[kClients];
  Guid users[kClients];
  for (int i = 0; i < kClients; ++i) {
    users[i] = Guid::NewGuid();
    clients[i].Connect(s.relay.Port(), s.Admit(users[i]));
  }
  // Nothing polls the relay yet, so all three requests are pending at once; handled one at a time,
  // they could not be mixed up.
  std::this_thread::sleep_for(200ms);  // the requests wait together in the server's queue
  std::atomic<bool> stop{false};
  // Queued events are handled only when polled. That takes a thread of its own, because this one
  // blocks while it waits for the welcomes.
  std::thread poller([&] {
    while (!stop) {
      s.relay.PollEvents();
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    auto welcome = clients[i].WaitWelcome(3s);
    ASSERT_TRUE(welcome);
    // Both the id and the ticket are traced back to the user who connected, since either could
    // have been swapped with another client's.
    EXPECT_EQ(s.peers.PlayerOfUser(users[i]), welcome->Player);
    Guid resolved;
    ASSERT_TRUE(s.tickets.TryResolve(welcome->ReconnectTicket, resolved));
    EXPECT_EQ(resolved, users[i]) << "welcomed with another user's reconnect ticket";
  }
  stop = true;
  poller.join();
}

// The disconnect used to read the user with UserByPlayer[id], inserting a
// default entry when the context had lost it, and so released the empty user.
TEST(RelayServerEndToEndTest, DisconnectFindsTheUserWithoutInsertingIntoTheContext) {
  Server s;
  // Removes the user from the context as soon as the player is connected, so the later disconnect
  // cannot find it there and has to get it from elsewhere.
  s.relay.OnPlayerConnected.Add(
      [](NetworkThreadContext& context, PlayerId id, const Guid&) { context.UserByPlayer.erase(id); });
  std::optional<Guid> seen;
  s.relay.OnPlayerDisconnected.Add([&](NetworkThreadContext&, PlayerId, const Guid& user, DisconnectReason) {
    // Uses the server's `mutex` because WaitFor holds that one while it looks at `seen`.
    std::lock_guard lock(s.mutex);
    seen = user;
  });
  RelayTestClient a;
  auto [user, welcome] = s.Join(a);
  a.Close();
  ASSERT_TRUE(s.WaitFor([&] { return seen.has_value(); }));
  EXPECT_EQ(*seen, user);
  auto lock = s.relay.LockState();
  EXPECT_FALSE(s.relay.Context().UserByPlayer.contains(welcome.Player));
}

}  // namespace
}  // namespace halvern::relay::server
